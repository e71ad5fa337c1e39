/*
 * Opens the four FFmpeg libraries at run time and fills one shared table of function pointers from
 * them. The first call of get does the work inside a static initializer, so later calls return the
 * same table, or the same null after a failure. Callers reach FFmpeg through that table alone.
 */
#include "TalvoMac/Voice/ReplyCodecLibrary.h"

#include <dlfcn.h>

#include <array>
#include <memory>

extern "C" {
#include <libavcodec/version.h>
#include <libavformat/version.h>
#include <libavutil/macros.h>
#include <libavutil/version.h>
#include <libswresample/version.h>
}

namespace talvo::mac {

namespace {

// The major versions of the headers: a library of another ABI is never picked up.
constexpr std::array libraryNames{
    "libavutil.so." AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR),
    "libswresample.so." AV_STRINGIFY(LIBSWRESAMPLE_VERSION_MAJOR),
    "libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR),
    "libavformat.so." AV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR),
};

// Takes the first library that exports the name, so the function list need not say which library
// holds what; a miss leaves the pointer null.
template <class Function>
bool resolve(const std::array<void*, libraryNames.size()>& libraries, const char* name, Function& function) {
  for (void* library : libraries) {
    if ((function = reinterpret_cast<Function>(dlsym(library, name)))) return true;
  }
  return false;
}

}  // namespace

const ReplyCodecLibrary* ReplyCodecLibrary::get() {
  static const std::unique_ptr<ReplyCodecLibrary> loaded = []() -> std::unique_ptr<ReplyCodecLibrary> {
    std::array<void*, libraryNames.size()> libraries{};
    for (std::size_t i = 0; i < libraryNames.size(); ++i) {
      libraries[i] = dlopen(libraryNames[i], RTLD_NOW | RTLD_LOCAL);
      if (!libraries[i]) return nullptr;
    }
    auto functions = std::make_unique<ReplyCodecLibrary>();
    bool complete = true;
// Once one name is missing, the short circuit skips the remaining lookups.
#define TALVO_REPLY_CODEC_RESOLVE(name) complete = complete && resolve(libraries, #name, functions->name);
    TALVO_REPLY_CODEC_FUNCTIONS(TALVO_REPLY_CODEC_RESOLVE)
#undef TALVO_REPLY_CODEC_RESOLVE
    if (!complete) return nullptr;
    functions->av_log_set_level(AV_LOG_QUIET);
    return functions;
  }();
  return loaded.get();
}

}  // namespace talvo::mac
