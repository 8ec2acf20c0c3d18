// dash::mpd: the object model of a DASH manifest (MPD), the parts this engine reads:
// Periods, AdaptationSets, Representations, their BaseURLs and the three forms a
// Representation's segments can take (SegmentList with its SegmentURLs and Initialization,
// SegmentTemplate, SegmentBase). Built from a dash::xml::Node tree by buildMPD.
//
// Ownership: every element owns its children by value; the caller of buildMPD (through the
// manager's open entries) owns the IMPD. Immutable once built, except the fetch time, so a
// built manifest may be read from several threads.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace dash {
namespace xml {
class Node;
}

namespace mpd {

class BaseURL {
public:
    explicit BaseURL(const std::string& url) : url_(url) {}
    const std::string& GetUrl() const { return url_; }

private:
    std::string url_;
};

// A URL with an optional byte range (Initialization, RepresentationIndex).
class URLType {
public:
    URLType(const std::string& sourceURL, const std::string& range) : sourceURL_(sourceURL), range_(range) {}
    const std::string& GetSourceURL() const { return sourceURL_; }
    const std::string& GetRange() const { return range_; }

private:
    std::string sourceURL_;
    std::string range_;
};

class SegmentURL {
public:
    SegmentURL(const std::string& media, const std::string& mediaRange) : media_(media), mediaRange_(mediaRange) {}
    const std::string& GetMediaURI() const { return media_; }
    const std::string& GetMediaRange() const { return mediaRange_; }

private:
    std::string media_;
    std::string mediaRange_;
};

// What the segment forms share: the duration and the Initialization.
class SegmentBase {
public:
    virtual ~SegmentBase() = default;
    uint32_t GetDuration() const { return duration_; }
    uint32_t GetTimescale() const { return timescale_; }
    const URLType* GetInitialization() const { return initialization_.get(); }

    uint32_t duration_ = 0;
    uint32_t timescale_ = 1;
    std::shared_ptr<URLType> initialization_;
};

class SegmentList : public SegmentBase {
public:
    const std::vector<SegmentURL>& GetSegmentURLs() const { return segmentURLs_; }
    std::vector<SegmentURL> segmentURLs_;
};

class SegmentTemplate : public SegmentBase {
public:
    const std::string& GetMedia() const { return media_; }
    std::string media_;
};

// The elements that carry BaseURLs and segment forms.
class SegmentHolder {
public:
    const std::vector<BaseURL>& GetBaseURLs() const { return baseURLs_; }
    const SegmentList* GetSegmentList() const { return segmentList_.get(); }
    const SegmentTemplate* GetSegmentTemplate() const { return segmentTemplate_.get(); }
    const SegmentBase* GetSegmentBase() const { return segmentBase_.get(); }

    std::vector<BaseURL> baseURLs_;
    std::shared_ptr<SegmentList> segmentList_;
    std::shared_ptr<SegmentTemplate> segmentTemplate_;
    std::shared_ptr<SegmentBase> segmentBase_;
};

class Representation : public SegmentHolder {
public:
    const std::string& GetId() const { return id_; }
    uint32_t GetWidth() const { return width_; }
    uint32_t GetHeight() const { return height_; }
    uint32_t GetBandwidth() const { return bandwidth_; }
    const std::string& GetMimeType() const { return mimeType_; }
    // The Representation's own attribute, as written ("" when absent).
    const std::string& GetAudioSamplingRate() const { return audioSamplingRate_; }

    std::string id_;
    uint32_t width_ = 0, height_ = 0, bandwidth_ = 0;
    std::string mimeType_;
    std::string audioSamplingRate_;
};

class AdaptationSet : public SegmentHolder {
public:
    const std::string& GetContentType() const { return contentType_; }
    const std::string& GetMimeType() const { return mimeType_; }
    const std::vector<Representation>& GetRepresentation() const { return representations_; }

    std::string contentType_;
    std::string mimeType_;
    std::vector<Representation> representations_;
};

class Period : public SegmentHolder {
public:
    const std::string& GetId() const { return id_; }
    const std::vector<AdaptationSet>& GetAdaptationSets() const { return adaptationSets_; }

    std::string id_;
    std::vector<AdaptationSet> adaptationSets_;
};

class IMPD {
public:
    virtual ~IMPD() = default;
    virtual const std::string& GetType() const = 0;
    virtual const std::string& GetMinimumUpdatePeriod() const = 0;
    virtual const std::vector<BaseURL>& GetBaseUrls() const = 0;
    virtual const std::vector<Period>& GetPeriods() const = 0;
    virtual time_t GetFetchTime() const = 0;
    virtual void SetFetchTime(time_t t) = 0;
};

// The manifest of a tree whose root is an MPD element; null for any other root.
IMPD* buildMPD(const xml::Node& root);

}  // namespace mpd
}  // namespace dash
