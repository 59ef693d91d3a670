// Plain-text clipboard writes for the back end (the event bus's clipboard
// writer), callable from any thread: the text is put on the clipboard on the
// GUI's main loop. False until the GUI application exists and after it is
// gone, or when the clipboard did not take the text.
#pragma once

#include <string_view>

namespace wrenmoor::desktop {

bool WriteClipboardText(std::string_view text);

// Called on the main thread once the GUI application exists and before it
// is destroyed.
void SetClipboardReady(bool ready);

}  // namespace wrenmoor::desktop
