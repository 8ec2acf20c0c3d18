// The extractor bridge's entries for the other subsystems.
#include "extractor/RunPythonManage.h"
#include "interface/EngineParts.h"

FT_REGISTER_ENGINE_PART([](EngineParts& p) {
    p.caBundlePath = [] { return RunPythonManage::instance()->caBundlePath(); };
    p.clearExtractorRunFlag = [] { RunPythonManage::instance()->clearRunFlag(); };
    p.cancelExtractorTask = [](int id) { RunPythonManage::instance()->cancelTask(id); };
});
