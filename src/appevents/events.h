// The process-wide event bus through which the back end tells the user
// interface that data changed or that a long task progressed, and the
// process-wide clipboard hook.
#pragma once

#include <any>
#include <functional>
#include <string_view>

namespace wrenmoor::appevents {

// Event names. The payloads belong to the emitters and pass unchanged.
inline constexpr std::string_view kProfilesChanged = "profiles:changed";            // none
inline constexpr std::string_view kProxiesChanged = "proxies:changed";              // none
inline constexpr std::string_view kGroupsChanged = "groups:changed";                // none
inline constexpr std::string_view kSubscriptionsChanged = "subscriptions:changed";  // subscription ID (std::string)
inline constexpr std::string_view kExtensionsInstalled = "extensions:installed";    // the installed extension record
inline constexpr std::string_view kGeoDownloadProgress = "geo:download-progress";   // download progress record
inline constexpr std::string_view kProxyDiagnosticProgress = "proxy:diagnostic-progress";      // diagnostics progress
inline constexpr std::string_view kSubscriptionProbeProgress = "subscription:probe-progress";  // one node's result
inline constexpr std::string_view kStoreDamaged = "store:damaged";  // the database file's path (std::string)

// Takes the event name and the payload (empty when there is none).
using Handler = std::function<void(std::string_view name, const std::any& payload)>;

// Registers `handler`; the returned function removes it (running it again
// does nothing). Safe from any thread, also from inside a handler.
std::function<void()> Subscribe(Handler handler);

// Calls every handler registered at the moment of the call, one after the
// other on this thread, before returning. The order among handlers is not
// specified. No lock is held while handlers run; a handler removed during
// an Emit may still be called by that Emit.
void Emit(std::string_view name, const std::any& payload = {});

// Writes a text to the system clipboard and reports whether it did.
using ClipboardFunc = std::function<bool(std::string_view text)>;

// Installs the clipboard writer; an empty function clears the hook.
void SetClipboardWriter(ClipboardFunc writer);
// The installed clipboard writer, or an empty function.
ClipboardFunc ClipboardWriter();

}  // namespace wrenmoor::appevents
