  // The rest of the store page script; the head above opened the function
  // and declared buttonId, installPrefix, statePrefix and texts.
  const bridgeMethod = "ExtensionStore.Message";
  const checkIntervalMs = 900;
  const installTimeoutMs = 180000;
  const errorResetMs = 3600;
  const looks = {
    idle: { label: "install", background: "#10b981", color: "#03130d", disabled: false, cursor: "pointer", opacity: "1" },
    checking: { label: "checking", background: "#334155", color: "#e2e8f0", disabled: true, cursor: "wait", opacity: "0.78" },
    installing: { label: "installing", background: "#f59e0b", color: "#111827", disabled: true, cursor: "wait", opacity: "0.78" },
    installed: { label: "installed", background: "#059669", color: "#ecfdf5", disabled: true, cursor: "default", opacity: "1" },
    error: { label: "failed", background: "#dc2626", color: "#fff1f2", disabled: false, cursor: "pointer", opacity: "1" },
  };

  function text(key) {
    return Object.prototype.hasOwnProperty.call(texts, key) ? texts[key] : key;
  }

  // "/detail/<slug>/<id>" or "/detail/<id>", the id 32 letters a to p.
  function extensionIdFromPath() {
    const match = /(?:^|\/)detail\/(?:[^/]+\/)?([a-pA-P]{32})(?=[/?#]|$)/.exec(window.location.pathname);
    return match ? match[1].toLowerCase() : "";
  }

  function currentButton() {
    return document.getElementById(buttonId);
  }

  function createButton() {
    const root = document.documentElement;
    if (!root) return null;
    const button = document.createElement("button");
    button.id = buttonId;
    button.type = "button";
    const style = button.style;
    style.position = "fixed";
    style.top = "14px";
    style.right = "14px";
    style.zIndex = "2147483647";
    style.height = "34px";
    style.padding = "0 14px";
    style.border = "1px solid rgba(255, 255, 255, 0.16)";
    style.borderRadius = "9px";
    style.font = '600 13px -apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, sans-serif';
    style.boxShadow = "0 8px 24px rgba(0, 0, 0, 0.28)";
    style.whiteSpace = "nowrap";
    button.addEventListener("click", onClick);
    root.appendChild(button);
    return button;
  }

  function setState(button, state, message) {
    const look = looks[state] || looks.idle;
    button.dataset.state = state;
    button.dataset.message = message || "";
    button.textContent = state === "installing" && message ? message : text(look.label);
    button.disabled = look.disabled;
    button.style.background = look.background;
    button.style.color = look.color;
    button.style.cursor = look.cursor;
    button.style.opacity = look.opacity;
  }

  // Back to idle after a while, unless something else happened meanwhile.
  let failures = 0;
  function fail(button, message) {
    setState(button, "error", message);
    const failure = ++failures;
    setTimeout(function () {
      const current = currentButton();
      if (current && failure === failures && current.dataset.state === "error") setState(current, "idle");
    }, errorResetMs);
  }

  function clearInstallTimer() {
    if (window.__wrenmoorChromeInstallTimeout) clearTimeout(window.__wrenmoorChromeInstallTimeout);
    window.__wrenmoorChromeInstallTimeout = null;
  }

  // Qt's web channel: the shell publishes its objects on
  // qt.webChannelTransport, and a method answers through a callback, with
  // the refusal's text when the call was refused (the channel has no
  // rejection of its own).
  let channelObjects = null;
  function bridgeCall() {
    if (typeof window.QWebChannel !== "function" || !window.qt || !window.qt.webChannelTransport) return null;
    return function (method, argument) {
      if (!channelObjects) {
        channelObjects = new Promise(function (resolve, reject) {
          try {
            new window.QWebChannel(window.qt.webChannelTransport, function (channel) {
              resolve(channel.objects || {});
            });
          } catch (err) {
            reject(err);
          }
        });
      }
      return channelObjects.then(function (objects) {
        return new Promise(function (resolve, reject) {
          const dot = method.indexOf(".");
          const target = objects[method.slice(0, dot)];
          const fn = target && target[method.slice(dot + 1)];
          if (typeof fn !== "function") {
            reject(new Error(method + " is not available"));
            return;
          }
          try {
            fn.call(target, argument, function (refusal) {
              if (refusal) {
                reject(new Error(String(refusal)));
              } else {
                resolve();
              }
            });
          } catch (err) {
            reject(err);
          }
        });
      });
    };
  }

  // False when there is no bridge to send with.
  function send(message) {
    const call = bridgeCall();
    if (!call) return false;
    call(bridgeMethod, message).catch(function (err) {
      if (currentButton() && typeof window.__wrenmoorExtensionInstallResult === "function") {
        window.__wrenmoorExtensionInstallResult(false, (err && err.message) || text("connectionFailed"));
      }
    });
    return true;
  }

  function onClick() {
    const button = currentButton();
    if (!button) return;
    const state = button.dataset.state;
    if (state === "installing" || state === "installed" || state === "checking") return;
    setState(button, "installing");
    clearInstallTimer();
    window.__wrenmoorChromeInstallTimeout = setTimeout(function () {
      const current = currentButton();
      if (current && current.dataset.state === "installing") setState(current, "error", text("timeout"));
    }, installTimeoutMs);
    if (!send(installPrefix + extensionIdFromPath())) {
      clearInstallTimer();
      fail(button, text("connectionFailed"));
    }
  }

  function checkButton() {
    const id = extensionIdFromPath();
    let button = currentButton();
    if (!id) {
      if (button) button.remove();
      return;
    }
    if (!button) button = createButton();
    if (!button) return;
    if (button.dataset.extensionId !== id) {
      button.dataset.extensionId = id;
      delete button.dataset.stateChecked;
      setState(button, "checking");
    } else if (!button.dataset.state) {
      setState(button, "checking");
    }
    if (button.dataset.state === "checking" && button.dataset.stateChecked !== "true") {
      button.dataset.stateChecked = "true";
      if (!send(statePrefix + id)) setState(button, "idle");
    }
  }

  window.__wrenmoorExtensionInstallState = function (installed, name) {
    const button = currentButton();
    if (!button) return;
    clearInstallTimer();
    setState(button, installed ? "installed" : "idle", name);
  };
  window.__wrenmoorExtensionInstallResult = function (success, message) {
    const button = currentButton();
    if (!button) return;
    clearInstallTimer();
    if (success) {
      setState(button, "installed", message);
    } else {
      fail(button, message);
    }
  };
  window.__wrenmoorExtensionInstallProgress = function (key) {
    const button = currentButton();
    if (!button) return;
    setState(button, "installing", text(key || "installing"));
  };

  checkButton();
  if (!window.__wrenmoorChromeInstallInterval) {
    window.__wrenmoorChromeInstallInterval = setInterval(checkButton, checkIntervalMs);
  }
})();
