// The texts behind parseUrl and requestFromRemoteWwebServer: the request string's parser and
// the task JSON the extractor module's download-format function reads. Pure functions
// (the parser logs each key/value field it reads); callable from any thread.
#pragma once

#include <string>

struct ExtractionRequest {
    std::string url;
    std::string qualityText;  // as given, before it becomes a number
    std::string param;
    std::string subtitleLan;
    int filetype = 2;  // 1 music, 2 video
    int quality = 0;
};

// Fields separated by '"': "key*value" (quality, type, param, subtitleLan) or a bare URL.
ExtractionRequest parseExtractionRequest(const std::string& request);

// A quality text as a number: a real number gives its leading integer, "720p"/"320k" the
// number before the suffix, "low"/"high"/"height" fixed values, anything else the default.
int qualityFromText(const std::string& text, bool music);

// The nine-member task JSON, written by the styled writer (keys in ascending order).
std::string buildTaskJson(int filetype, const std::string& sourceUrl, int quality,
                          const std::string& subtitleFormat, const std::string& subtitleLan,
                          const std::string& savelocation, const std::string& cookiesfile,
                          bool usehightquality, const std::string& param);
