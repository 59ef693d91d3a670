// The identity script: one JavaScript source built from the configuration
// and evaluated in every page, frame and worker before that context's own
// scripts. It presents what DevTools has no setting for, or what a context
// refuses to take from DevTools (the screen in frames, the platform, device
// memory, WebGL and WebGPU identity, canvas, audio and client-rect noise,
// media devices, speech voices), with every replaced function and getter
// reading as the browser's own.
#pragma once

#include <string>
#include <string_view>

#include "standin/launch_plan.h"

namespace wrenmoor::standin {

// The script for `overrides`: an expression that installs itself in the
// global object it runs in and evaluates to undefined. Empty when there is
// nothing to present.
std::string IdentityScript(const PageOverrides& overrides);

// The client hints DevTools presents for `overrides`: the configuration's
// metadata with the brand lists Chromium itself builds for its version
// (`full_version`, e.g. 156.0.8078.159; the user agent's when empty).
Json ClientHintsMetadata(const PageOverrides& overrides, std::string_view full_version);

// The version in a product name such as "HeadlessChrome/156.0.8078.159".
std::string ProductVersion(std::string_view product);

// The values the script presents, as it reads them.
Json IdentityScriptValues(const PageOverrides& overrides);

}  // namespace wrenmoor::standin
