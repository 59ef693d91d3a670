#include "standin/identity_script.h"

#include <string_view>
#include <utility>

namespace wrenmoor::standin {
namespace {

// Installs the values in the global object it runs in: a window (page or
// frame) or a worker's scope. Everything it uses is taken before any page
// script runs, so a page that replaces a built-in later changes nothing
// here. A replaced getter or method first calls the browser's own, so it
// throws where that one throws, and it reads as native code.
constexpr std::string_view kInstaller = R"js((function (values) {
  'use strict';
  const G = globalThis;
  const O = Object;
  const R = Reflect;
  const apply = R.apply;
  const defineProperty = O.defineProperty;
  const getDescriptor = O.getOwnPropertyDescriptor;
  const create = O.create;
  const freeze = O.freeze;
  const imul = Math.imul;
  const WM = WeakMap;
  const wmGet = WM.prototype.get;
  const wmSet = WM.prototype.set;
  const wmHas = WM.prototype.has;
  const arraySlice = Array.prototype.slice;
  const promiseThen = Promise.prototype.then;
  const nativeToString = Function.prototype.toString;
  const sources = new WM();

  const native = (fn, name) => {
    apply(wmSet, sources, [fn, 'function ' + name + '() { [native code] }']);
    return fn;
  };
  const hook = {
    toString() {
      const text = apply(wmGet, sources, [this]);
      return text !== undefined ? text : apply(nativeToString, this, arguments);
    }
  }.toString;
  native(hook, 'toString');
  {
    const d = getDescriptor(Function.prototype, 'toString');
    d.value = hook;
    defineProperty(Function.prototype, 'toString', d);
  }

  // `present(real, self)` gives the value in place of the browser's `real`;
  // `fakes` holds objects made here, whose members come from `fake(self)`.
  const replaceGetter = (proto, name, present, fakes, fake) => {
    if (!proto) return;
    const d = getDescriptor(proto, name);
    if (!d || typeof d.get !== 'function') return;
    const original = d.get;
    const get = getDescriptor({
      get [name]() {
        if (fakes && apply(wmHas, fakes, [this])) return fake(this);
        return present(apply(original, this, []), this);
      }
    }, name).get;
    native(get, 'get ' + name);
    d.get = get;
    defineProperty(proto, name, d);
  };
  const replaceMethod = (proto, name, wrap) => {
    if (!proto) return;
    const d = getDescriptor(proto, name);
    if (!d || typeof d.value !== 'function') return;
    const original = d.value;
    const fn = { [name](...args) { return wrap(original, this, args); } }[name];
    defineProperty(fn, 'length', { value: original.length });
    native(fn, name);
    d.value = fn;
    defineProperty(proto, name, d);
  };
  const constant = (value) => () => value;
  const prototypeOf = (name) => (typeof G[name] === 'function' ? G[name].prototype : undefined);

  const mix = (a, b) => {
    let h = (a ^ imul(b | 0, 0x9e3779b1)) >>> 0;
    h = imul(h ^ (h >>> 16), 0x85ebca6b);
    h = imul(h ^ (h >>> 13), 0xc2b2ae35);
    return (h ^ (h >>> 16)) >>> 0;
  };

  // navigator
  const nav = prototypeOf('Navigator') || prototypeOf('WorkerNavigator');
  if (values.userAgent) {
    replaceGetter(nav, 'userAgent', constant(values.userAgent));
    replaceGetter(nav, 'appVersion', constant(values.appVersion));
  }
  if (values.platform) replaceGetter(nav, 'platform', constant(values.platform));
  if (values.hardwareConcurrency) replaceGetter(nav, 'hardwareConcurrency', constant(values.hardwareConcurrency));
  if (values.deviceMemory) replaceGetter(nav, 'deviceMemory', constant(values.deviceMemory));
  if (values.languages.length) {
    const languages = freeze(apply(arraySlice, values.languages, []));
    replaceGetter(nav, 'languages', constant(languages));
    replaceGetter(nav, 'language', constant(languages[0]));
  }
  if (values.hideAutomation) replaceGetter(nav, 'webdriver', constant(false));

  // screen, in every frame alike
  if (values.screen) {
    const screen = prototypeOf('Screen');
    const s = values.screen;
    replaceGetter(screen, 'width', constant(s.width));
    replaceGetter(screen, 'height', constant(s.height));
    replaceGetter(screen, 'availWidth', constant(s.availWidth));
    replaceGetter(screen, 'availHeight', constant(s.availHeight));
    replaceGetter(screen, 'availLeft', constant(0));
    replaceGetter(screen, 'availTop', constant(0));
  }

  // WebGL and WebGPU
  if (values.webgl) {
    const wanted = new Map();
    const gl = G.WebGLRenderingContext;
    if (values.webgl.vendor) wanted.set(0x9245, values.webgl.vendor);
    if (values.webgl.renderer) wanted.set(0x9246, values.webgl.renderer);
    for (const name of O.keys(values.webgl.parameters)) {
      const code = gl && typeof gl[name] === 'number' ? gl[name] : (G.WebGL2RenderingContext || {})[name];
      if (typeof code === 'number') wanted.set(code, values.webgl.parameters[name]);
    }
    const getParameter = (original, self, args) => {
      const real = apply(original, self, args);
      if (real === null || !wanted.has(args[0])) return real;
      const value = wanted.get(args[0]);
      if (typeof value !== 'object' || value === null) return value;
      return real && typeof real.constructor === 'function' && real.BYTES_PER_ELEMENT ? new real.constructor(value) : value;
    };
    replaceMethod(prototypeOf('WebGLRenderingContext'), 'getParameter', getParameter);
    replaceMethod(prototypeOf('WebGL2RenderingContext'), 'getParameter', getParameter);
  }
  if (values.gpuAdapter) {
    const info = prototypeOf('GPUAdapterInfo');
    for (const name of ['vendor', 'architecture', 'device', 'description']) {
      const value = values.gpuAdapter[name];
      if (typeof value === 'string') replaceGetter(info, name, constant(value));
    }
  }

  // canvas: a read of the pixels sees them with the profile's noise
  const kinds = new WM();
  const canvasProto = prototypeOf('HTMLCanvasElement');
  const offscreenProto = prototypeOf('OffscreenCanvas');
  const context2d = prototypeOf('CanvasRenderingContext2D');
  const offscreen2d = prototypeOf('OffscreenCanvasRenderingContext2D');
  const perturb = (data, width, left, top, seed) => {
    const n = data.length >> 2;
    for (let i = 0; i < n; i++) {
      const x = left + (i % width);
      const y = top + ((i / width) | 0);
      const h = mix(seed, mix(x, y));
      if ((h & 15) !== 0) continue;
      const p = i << 2;
      if (data[p + 3] === 0) continue;
      const c = p + ((h >>> 4) % 3);
      data[c] = data[c] ^ 1;
    }
  };
  const seedOf = (canvas) => (apply(wmGet, kinds, [canvas]) === 'webgl' ? values.webglImageSeed : values.canvasSeed);
  if ((values.canvasSeed || values.webglImageSeed) && (canvasProto || offscreenProto)) {
    const originals = {};
    for (const [proto, key] of [[canvasProto, 'canvas'], [offscreenProto, 'offscreen']]) {
      if (!proto) continue;
      originals[key] = {
        getContext: proto.getContext,
        width: getDescriptor(proto, 'width').get,
        height: getDescriptor(proto, 'height').get,
      };
      replaceMethod(proto, 'getContext', (original, self, args) => {
        const context = apply(original, self, args);
        if (context) {
          const type = '' + args[0];
          apply(wmSet, kinds, [self, type === 'webgl' || type === 'webgl2' || type === 'experimental-webgl' ? 'webgl' : '2d']);
        }
        return context;
      });
    }
    const drawImage = (context2d || offscreen2d).drawImage;
    const getImageData = (context2d || offscreen2d).getImageData;
    const putImageData = (context2d || offscreen2d).putImageData;
    const imageWidth = getDescriptor(G.ImageData.prototype, 'width').get;
    const imageData = getDescriptor(G.ImageData.prototype, 'data').get;
    const doc = G.document;
    const createElement = doc ? G.Document.prototype.createElement : undefined;
    // A copy of `canvas` with the noise on it, made like `canvas` so that it
    // encodes the same way; null when there is nothing to change.
    const noisyCopy = (canvas, key) => {
      const seed = seedOf(canvas);
      const own = originals[key];
      const w = apply(own.width, canvas, []);
      const h = apply(own.height, canvas, []);
      if (!seed || !w || !h) return null;
      try {
        let copy;
        if (key === 'canvas') {
          copy = apply(createElement, doc, ['canvas']);
          copy.width = w;
          copy.height = h;
        } else {
          copy = new G.OffscreenCanvas(w, h);
        }
        const context = apply(own.getContext, copy, ['2d']);
        apply(drawImage, context, [canvas, 0, 0]);
        const image = apply(getImageData, context, [0, 0, w, h]);
        perturb(apply(imageData, image, []), w, 0, 0, seed);
        apply(putImageData, context, [image, 0, 0]);
        return copy;
      } catch (e) {
        return null;
      }
    };
    const encoded = (key) => (original, self, args) => apply(original, noisyCopy(self, key) || self, args);
    replaceMethod(canvasProto, 'toDataURL', encoded('canvas'));
    replaceMethod(canvasProto, 'toBlob', encoded('canvas'));
    replaceMethod(offscreenProto, 'convertToBlob', encoded('offscreen'));
    for (const proto of [context2d, offscreen2d]) {
      replaceMethod(proto, 'getImageData', (original, self, args) => {
        const image = apply(original, self, args);
        if (values.canvasSeed) {
          perturb(apply(imageData, image, []), apply(imageWidth, image, []), args[0] | 0, args[1] | 0, values.canvasSeed);
        }
        return image;
      });
    }
    const webglRead = (original, self, args) => {
      const result = apply(original, self, args);
      const pixels = args[6];
      if (values.webglImageSeed && pixels && pixels.BYTES_PER_ELEMENT === 1 && (args[2] | 0) > 0) {
        perturb(pixels, args[2] | 0, args[0] | 0, args[1] | 0, values.webglImageSeed);
      }
      return result;
    };
    replaceMethod(prototypeOf('WebGLRenderingContext'), 'readPixels', webglRead);
    replaceMethod(prototypeOf('WebGL2RenderingContext'), 'readPixels', webglRead);
  }

  // audio: the rendered samples carry the profile's noise, once per buffer
  if (values.audioSeed && G.AudioBuffer) {
    const proto = G.AudioBuffer.prototype;
    const channelData = proto.getChannelData;
    const done = new WM();
    const seed = values.audioSeed | 0;
    const noisy = (buffer, channel) => {
      const data = apply(channelData, buffer, [channel]);
      if (!apply(wmHas, done, [data])) {
        apply(wmSet, done, [data, true]);
        for (let i = 0; i < data.length; i++) {
          if (data[i] !== 0) data[i] = data[i] * (1 + (((mix(seed, i) & 0x3ff) - 512) / 512) * 4e-6);
        }
      }
      return data;
    };
    replaceMethod(proto, 'getChannelData', (original, self, args) => {
      apply(original, self, args);
      return noisy(self, args[0]);
    });
    replaceMethod(proto, 'copyFromChannel', (original, self, args) => {
      try {
        noisy(self, args[1]);
      } catch (e) {
      }
      return apply(original, self, args);
    });
  }

  // client rects: every rectangle is scaled a little, the same on every read
  if (values.clientRectSeed && G.DOMRect) {
    const rect = G.DOMRect.prototype;
    const member = (name) => getDescriptor(rect, name);
    const x = member('x'), y = member('y'), width = member('width'), height = member('height');
    const factor = 1 + values.clientRectSeed * 1e-8;
    const scaled = (r) => {
      for (const m of [x, y, width, height]) apply(m.set, r, [apply(m.get, r, []) * factor]);
      return r;
    };
    const one = (original, self, args) => scaled(apply(original, self, args));
    const all = (original, self, args) => {
      const list = apply(original, self, args);
      for (let i = 0; i < list.length; i++) scaled(list[i]);
      return list;
    };
    for (const proto of [prototypeOf('Element'), prototypeOf('Range')]) {
      replaceMethod(proto, 'getBoundingClientRect', one);
      replaceMethod(proto, 'getClientRects', all);
    }
  }

  // media devices
  if (values.mediaDevices.length && G.MediaDevices && G.MediaDeviceInfo) {
    const fakes = new WM();
    const info = G.MediaDeviceInfo.prototype;
    const input = G.InputDeviceInfo ? G.InputDeviceInfo.prototype : info;
    for (const name of ['deviceId', 'kind', 'label', 'groupId']) {
      replaceGetter(info, name, (real) => real, fakes, (self) => apply(wmGet, fakes, [self])[name]);
    }
    replaceMethod(info, 'toJSON', (original, self, args) => {
      const fake = apply(wmGet, fakes, [self]);
      if (!fake) return apply(original, self, args);
      return { deviceId: fake.deviceId, kind: fake.kind, label: fake.label, groupId: fake.groupId };
    });
    replaceMethod(input, 'getCapabilities', (original, self, args) =>
        apply(wmHas, fakes, [self]) ? {} : apply(original, self, args));
    replaceMethod(G.MediaDevices.prototype, 'enumerateDevices', (original, self, args) =>
        apply(promiseThen, apply(original, self, args), [() => {
          const out = [];
          for (const device of values.mediaDevices) {
            const made = create(device.kind === 'audiooutput' ? info : input);
            apply(wmSet, fakes, [made, device]);
            out[out.length] = made;
          }
          return out;
        }]));
  }

  // speech voices
  if (values.voices.length && G.SpeechSynthesis && G.SpeechSynthesisVoice) {
    const fakes = new WM();
    const voice = G.SpeechSynthesisVoice.prototype;
    for (const name of ['voiceURI', 'name', 'lang', 'localService', 'default']) {
      replaceGetter(voice, name, (real) => real, fakes, (self) => apply(wmGet, fakes, [self])[name]);
    }
    const voices = [];
    for (const v of values.voices) {
      const made = create(voice);
      apply(wmSet, fakes, [made, v]);
      voices[voices.length] = made;
    }
    replaceMethod(G.SpeechSynthesis.prototype, 'getVoices', (original, self, args) => {
      apply(original, self, args);
      return apply(arraySlice, voices, []);
    });
  }
}))js";

// Chromium's greased brand for a major version, as the user-agent client
// hints draft has it and Chromium builds it.
std::pair<std::string, std::string> GreasedBrand(int seed) {
  static constexpr std::string_view kChars[] = {" ", "(", ":", "-", ".", "/", ")", ";", "=", "?", "_"};
  static constexpr std::string_view kVersions[] = {"8", "99", "24"};
  const std::string brand =
      "Not" + std::string(kChars[seed % 11]) + "A" + std::string(kChars[(seed + 1) % 11]) + "Brand";
  return {brand, std::string(kVersions[seed % 3])};
}

}  // namespace

std::string ProductVersion(std::string_view product) {
  const auto slash = product.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(product.substr(slash + 1));
}

Json ClientHintsMetadata(const PageOverrides& o, std::string_view full_version) {
  Json meta = o.user_agent_metadata.is_object() ? o.user_agent_metadata : Json::object();
  std::string full = meta.value("uaFullVersion", "");
  meta.erase("uaFullVersion");
  if (full.empty()) full = std::string(full_version);
  const auto chrome = o.user_agent.find("Chrome/");
  if (full.empty() && chrome != std::string::npos) {
    full = o.user_agent.substr(chrome + 7, o.user_agent.find(' ', chrome) - chrome - 7);
  }
  const std::string major = full.substr(0, full.find('.'));
  int seed = 0;
  for (char c : major) seed = c >= '0' && c <= '9' && seed < 100000 ? seed * 10 + (c - '0') : seed;
  if (!major.empty() && seed > 0) {
    const auto [grease, grease_version] = GreasedBrand(seed);
    Json brands = Json::array({Json(nullptr), Json(nullptr)});
    Json full_list = Json::array({Json(nullptr), Json(nullptr)});
    brands[seed % 2] = Json{{"brand", grease}, {"version", grease_version}};
    brands[(seed + 1) % 2] = Json{{"brand", "Chromium"}, {"version", major}};
    full_list[seed % 2] = Json{{"brand", grease}, {"version", grease_version + ".0.0.0"}};
    full_list[(seed + 1) % 2] = Json{{"brand", "Chromium"}, {"version", full}};
    meta["brands"] = std::move(brands);
    meta["fullVersionList"] = std::move(full_list);
    meta["fullVersion"] = full;
  }
  for (const char* key : {"platform", "platformVersion", "architecture", "model", "bitness"}) {
    if (!meta.contains(key) || !meta[key].is_string()) meta[key] = "";
  }
  for (const char* key : {"mobile", "wow64"}) {
    if (!meta.contains(key) || !meta[key].is_boolean()) meta[key] = false;
  }
  return meta;
}

Json IdentityScriptValues(const PageOverrides& o) {
  Json values{{"platform", o.platform},
              {"languages", o.languages},
              {"hardwareConcurrency", o.hardware_concurrency},
              {"deviceMemory", o.device_memory},
              {"hideAutomation", o.hide_automation},
              {"canvasSeed", o.canvas_seed},
              {"webglImageSeed", o.webgl_image_seed},
              {"audioSeed", o.audio_seed},
              {"clientRectSeed", o.client_rect_seed},
              {"userAgent", o.user_agent},
              {"appVersion", o.user_agent.starts_with("Mozilla/") ? o.user_agent.substr(8) : o.user_agent}};
  values["screen"] = nullptr;
  if (o.screen_width > 0 && o.screen_height > 0) {
    values["screen"] = Json{{"width", o.screen_width},
                            {"height", o.screen_height},
                            {"availWidth", o.screen_width},
                            {"availHeight", o.screen_height}};
  }
  values["webgl"] = nullptr;
  if (!o.webgl_vendor.empty() || !o.webgl_renderer.empty() || !o.webgl_parameters.empty()) {
    values["webgl"] =
        Json{{"vendor", o.webgl_vendor}, {"renderer", o.webgl_renderer}, {"parameters", o.webgl_parameters}};
  }
  values["gpuAdapter"] = o.gpu_adapter.is_object() ? o.gpu_adapter : Json(nullptr);
  Json devices = Json::array();
  for (const auto& device : o.media_devices) {
    const std::string label = device.value("label", "");
    const std::string id = device.value("deviceId", "");
    devices.push_back(Json{{"deviceId", label.empty() ? "" : id},
                           {"kind", device.value("kind", "")},
                           {"label", label},
                           {"groupId", label.empty() ? "" : device.value("groupId", "")}});
  }
  values["mediaDevices"] = std::move(devices);
  Json voices = Json::array();
  for (const auto& voice : o.voices) {
    const std::string name = voice.value("name", "");
    voices.push_back(Json{{"voiceURI", name},
                          {"name", name},
                          {"lang", voice.value("lang", "")},
                          {"localService", voice.value("localService", false)},
                          {"default", voice.value("default", false)}});
  }
  values["voices"] = std::move(voices);
  return values;
}

std::string IdentityScript(const PageOverrides& o) {
  return std::string(kInstaller) + "(" + IdentityScriptValues(o).dump() + ");";
}

}  // namespace wrenmoor::standin
