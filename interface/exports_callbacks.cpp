// The 16 callback setters: they store the pointer and never start the engine.
#include "interface/FunCallback.h"
#include "interface/export_guard.h"

// Each use of the macro defines one exported setter that forwards its argument to the FunCallback
// member of the same name, so a name has to match on both sides. If storing throws, the void guard
// swallows it and the host gets no sign of it.
#define FT_SETTER(name, type) \
    void name(type fn) { exports::guard([&] { FunCallback::instance()->name(fn); }); }

extern "C" {
// The header included through export_guard.h already declares these names with C linkage, so an
// entry whose parameter type differs from its declaration fails to compile.
FT_SETTER(setDownloadingCallback, DownloadingCallback)
FT_SETTER(setDownloadBeginCallback, DownloadBeginCallback)
FT_SETTER(setDownloadDoneCallback, DownloadDoneCallback)
FT_SETTER(setDownloadOperateStateCallback, DownloadOperateStateCallback)
FT_SETTER(setConvertProgressCallback, ConvertProgressCallback)
FT_SETTER(setQueryDownloadedInfoCallback, QueryDownloadedInfoCallback)
FT_SETTER(setRequestFromRemoteWwebServerCallback, RequestFromRemoteWwebServerCallback)
FT_SETTER(setMp3ConvertProgressCallback, Mp3ConvertProgressCallback)
FT_SETTER(setParseUtubedlUrlCallback, ParseUtubedlUrlCallback)
FT_SETTER(setPerformRemoteUrlCallback, PerformRemoteUrlCallback)
FT_SETTER(setSearchResultCallback, SearchResultCallback)
FT_SETTER(setAssociateCallback, AssociateCallback)
FT_SETTER(setAssociateHistoryCallback, AssociateHistoryCallback)
FT_SETTER(setConvertSubtitleToLyricsCallback, ConvertSubtitleToLyricsCallback)
FT_SETTER(setConvertVideoToMp3Callback, ConvertVideoToMp3Callback)
FT_SETTER(setSitesLoginUrlInfoCallback, SitesLoginUrlInfoCallback)
}
