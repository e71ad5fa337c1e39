/*
 * Picks the fixed sentence for an error kind by a plain switch, with no state involved.
 */
#include "TalvoMac/Voice/MacAudioError.h"

namespace talvo::mac {

// Runs while the base class is being constructed, before kind_ is set, so it must rely on its
// argument alone.
std::string MacAudioError::description(Kind kind) {
  switch (kind) {
    case Kind::microphoneDenied:
      return "Allow Talvo in Settings → Privacy & Security → Microphone, then try again.";
    case Kind::noInput:
      return "No microphone is available. Connect one and try again.";
    case Kind::emptyRecording:
      return "No audio was captured. Please try recording again.";
    case Kind::playerFailed:
      return "The reply could not play.";
  }
  // Only a value outside the four enumerators gets here, and its text is empty.
  return {};
}

}  // namespace talvo::mac
