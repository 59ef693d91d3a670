// What a site reads of the browser it runs in, in a window or a worker:
// `collectSurfaces()` resolves to a plain object of every surface the
// identity test compares, with the checks that an override would fail.
async function collectSurfaces() {
  const out = {};
  const nav = self.navigator;
  out.userAgent = nav.userAgent;
  out.appVersion = nav.appVersion;
  out.platform = nav.platform;
  out.languages = Array.from(nav.languages || []);
  out.language = nav.language;
  out.hardwareConcurrency = nav.hardwareConcurrency;
  out.deviceMemory = nav.deviceMemory;
  out.webdriver = nav.webdriver;
  out.timeZone = Intl.DateTimeFormat().resolvedOptions().timeZone;
  if (nav.userAgentData) {
    const ua = nav.userAgentData;
    out.uaData = await ua.getHighEntropyValues(
        ['architecture', 'bitness', 'model', 'platformVersion', 'fullVersionList', 'wow64']);
    out.uaData.lowBrands = ua.brands.map((b) => b.brand + '/' + b.version);
  }
  const gl = (canvas, type) => {
    const context = canvas && canvas.getContext(type);
    if (!context) return null;
    const info = context.getExtension('WEBGL_debug_renderer_info');
    return info ?
        [context.getParameter(info.UNMASKED_VENDOR_WEBGL), context.getParameter(info.UNMASKED_RENDERER_WEBGL)] :
        ['no debug info'];
  };
  const canvas = () => (self.document ? document.createElement('canvas') : new OffscreenCanvas(16, 16));
  out.webgl = gl(canvas(), 'webgl');
  out.webgl2 = gl(canvas(), 'webgl2');
  if (self.document) {
    out.screen = [screen.width, screen.height, screen.availWidth, screen.availHeight, screen.colorDepth];
    out.devicePixelRatio = devicePixelRatio;
    out.voices = speechSynthesis.getVoices().map((v) => v.name + '|' + v.lang + '|' + v.default);
    out.mediaDevices = (await navigator.mediaDevices.enumerateDevices()).map((d) => d.kind + '|' + d.label);
  }
  // Whether replaced members still look like the browser's own.
  const problems = [];
  const fnText = Function.prototype.toString;
  const looksNative = (fn, name) => {
    const text = fnText.call(fn);
    if (text !== 'function ' + name + '() { [native code] }') problems.push(name + ': ' + text.slice(0, 60));
    if (Object.prototype.hasOwnProperty.call(fn, 'prototype')) problems.push(name + ': has a prototype');
    if (Object.getOwnPropertyNames(fn).join() !== 'length,name')
      problems.push(name + ': own ' + Object.getOwnPropertyNames(fn));
  };
  looksNative(Function.prototype.toString, 'toString');
  if (fnText.call(fnText) !== 'function toString() { [native code] }') problems.push('toString of toString');
  if (fnText.call(Function.prototype.toString.toString) !== 'function toString() { [native code] }') {
    problems.push('toString.toString');
  }
  const getters = [
    [
      self.Navigator || self.WorkerNavigator,
      [
        'platform', 'userAgent', 'appVersion', 'languages', 'language', 'hardwareConcurrency', 'deviceMemory',
        'webdriver'
      ]
    ],
    [self.Screen, ['width', 'height', 'availWidth', 'availHeight']],
    [self.MediaDeviceInfo, ['deviceId', 'kind', 'label', 'groupId']],
    [self.SpeechSynthesisVoice, ['name', 'lang', 'default', 'localService', 'voiceURI']],
  ];
  for (const [type, names] of getters) {
    if (!type) continue;
    for (const name of names) {
      const d = Object.getOwnPropertyDescriptor(type.prototype, name);
      if (!d) continue;
      if (!d.get || d.set !== undefined || !d.configurable || !d.enumerable) problems.push(name + ': descriptor');
      looksNative(d.get, 'get ' + name);
      try {
        d.get.call({});
        problems.push(name + ': answers for a foreign object');
      } catch (e) {
        if (!(e instanceof TypeError)) problems.push(name + ': throws ' + e);
      }
    }
  }
  const methods = [
    [self.WebGLRenderingContext, ['getParameter', 'readPixels']],
    [self.WebGL2RenderingContext, ['getParameter']],
    [self.HTMLCanvasElement, ['toDataURL', 'toBlob', 'getContext']],
    [self.CanvasRenderingContext2D, ['getImageData']],
    [self.AudioBuffer, ['getChannelData', 'copyFromChannel']],
    [self.Element, ['getBoundingClientRect', 'getClientRects']],
    [self.MediaDevices, ['enumerateDevices']],
    [self.SpeechSynthesis, ['getVoices']],
  ];
  for (const [type, names] of methods) {
    if (!type) continue;
    for (const name of names) {
      const d = Object.getOwnPropertyDescriptor(type.prototype, name);
      if (!d || typeof d.value !== 'function') continue;
      if (!d.writable || !d.configurable || !d.enumerable) problems.push(name + ': descriptor');
      looksNative(d.value, name);
      try {
        new d.value();
        problems.push(name + ': constructs');
      } catch (e) {
      }
    }
  }
  if (Object.getOwnPropertyNames(nav).length !== 0) problems.push('navigator own: ' + Object.getOwnPropertyNames(nav));
  if (self.screen && Object.getOwnPropertyNames(self.screen).length !== 0) problems.push('screen own');
  if (Object.getPrototypeOf(nav) !== (self.Navigator || self.WorkerNavigator).prototype)
    problems.push('navigator chain');
  out.problems = problems;
  return out;
}

async function reportSurfaces(context, profile) {
  let body;
  try {
    body = await collectSurfaces();
  } catch (e) {
    body = {error: String(e && e.stack || e)};
  }
  await fetch('/echo?ctx=' + context + '&profile=' + profile);
  await fetch('/report?ctx=' + context + '&profile=' + profile, {method: 'POST', body: JSON.stringify(body)});
}
