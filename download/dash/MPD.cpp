// The node-to-model conversion of a manifest.
#include <boost/algorithm/string/trim.hpp>

#include <cerrno>
#include <cstdlib>

#include "download/dash/DOMParser.h"
#include "download/dash/IMPD.h"

namespace dash {
namespace mpd {

namespace {

// Callers see this only as an IMPD, whose one setter is the fetch time; buildMPD fills the other
// fields directly. fetchTime_ stays 0 until DASHManager sets it.
class MPD : public IMPD {
public:
    const std::string& GetType() const override { return type_; }
    const std::string& GetMinimumUpdatePeriod() const override { return minimumUpdatePeriod_; }
    const std::vector<BaseURL>& GetBaseUrls() const override { return baseURLs_; }
    const std::vector<Period>& GetPeriods() const override { return periods_; }
    time_t GetFetchTime() const override { return fetchTime_; }
    void SetFetchTime(time_t t) override { fetchTime_ = t; }

    std::string type_ = "static";
    std::string minimumUpdatePeriod_;
    std::vector<BaseURL> baseURLs_;
    std::vector<Period> periods_;
    time_t fetchTime_ = 0;
};

// A decimal attribute; 0 when absent or not a number, capped at the type's range.
uint32_t number(const xml::Node& n, const char* key) {
    const std::string v = n.GetAttributeValue(key);
    if (v.empty()) return 0;
    // strtoull sets errno only on failure, so an ERANGE left by an earlier call would otherwise
    // cap a good value.
    errno = 0;
    char* end = nullptr;
    const unsigned long long x = std::strtoull(v.c_str(), &end, 10);
    // strtoull negates a value with a minus sign instead of refusing it: "-1" would become 2^64-1
    // and be capped to 4294967295, so it gives 0 here. Text after the digits is ignored: "1080p"
    // gives 1080.
    if (end == v.c_str() || v[0] == '-') return 0;
    // ERANGE covers values beyond 64 bits, the comparison those that fit 64 bits but not 32:
    // 4294967296 gives 4294967295.
    if (errno == ERANGE || x > 0xffffffffULL) return 0xffffffffu;
    return static_cast<uint32_t>(x);
}

std::vector<BaseURL> baseURLs(const xml::Node& n) {
    std::vector<BaseURL> out;
    // GetText() keeps line breaks and indentation around the URL, which would otherwise become
    // part of it.
    for (const xml::Node* b : n.GetSubNodes("BaseURL")) out.emplace_back(boost::algorithm::trim_copy(b->GetText()));
    return out;
}

void readSegmentBase(const xml::Node& n, SegmentBase& s) {
    s.duration_ = number(n, "duration");
    // Without the attribute the default of 1 stays; a value that is 0 or not a number is stored as
    // 0.
    if (n.HasAttribute("timescale")) s.timescale_ = number(n, "timescale");
    if (const xml::Node* init = n.GetSubNode("Initialization"))
        s.initialization_ = std::make_shared<URLType>(init->GetAttributeValue("sourceURL"), init->GetAttributeValue("range"));
}

// Takes only what n itself carries: nothing is passed down from a Period to its AdaptationSets or
// Representations, so a reader of the model has to look at the outer levels itself. More than one
// form may be set; an absent form stays null.
void readHolder(const xml::Node& n, SegmentHolder& h) {
    h.baseURLs_ = baseURLs(n);
    if (const xml::Node* l = n.GetSubNode("SegmentList")) {
        auto list = std::make_shared<SegmentList>();
        readSegmentBase(*l, *list);
        for (const xml::Node* u : l->GetSubNodes("SegmentURL"))
            list->segmentURLs_.emplace_back(u->GetAttributeValue("media"), u->GetAttributeValue("mediaRange"));
        h.segmentList_ = list;
    }
    if (const xml::Node* t = n.GetSubNode("SegmentTemplate")) {
        auto tmpl = std::make_shared<SegmentTemplate>();
        readSegmentBase(*t, *tmpl);
        tmpl->media_ = t->GetAttributeValue("media");
        h.segmentTemplate_ = tmpl;
    }
    if (const xml::Node* b = n.GetSubNode("SegmentBase")) {
        auto base = std::make_shared<SegmentBase>();
        readSegmentBase(*b, *base);
        h.segmentBase_ = base;
    }
}

Representation representation(const xml::Node& n) {
    Representation r;
    readHolder(n, r);
    r.id_ = n.GetAttributeValue("id");
    r.width_ = number(n, "width");
    r.height_ = number(n, "height");
    r.bandwidth_ = number(n, "bandwidth");
    r.mimeType_ = n.GetAttributeValue("mimeType");
    r.audioSamplingRate_ = n.GetAttributeValue("audioSamplingRate");
    return r;
}

AdaptationSet adaptationSet(const xml::Node& n) {
    AdaptationSet a;
    readHolder(n, a);
    a.contentType_ = n.GetAttributeValue("contentType");
    a.mimeType_ = n.GetAttributeValue("mimeType");
    for (const xml::Node* r : n.GetSubNodes("Representation")) a.representations_.push_back(representation(*r));
    return a;
}

Period period(const xml::Node& n) {
    Period p;
    readHolder(n, p);
    p.id_ = n.GetAttributeValue("id");
    for (const xml::Node* a : n.GetSubNodes("AdaptationSet")) p.adaptationSets_.push_back(adaptationSet(*a));
    return p;
}

}  // namespace

// The model holds its own copies of the strings, so the Node tree can go once this returns, as it
// does in DASHManager, where the parser is a local.
IMPD* buildMPD(const xml::Node& root) {
    if (root.GetName() != "MPD") return nullptr;
    MPD* m = new MPD;
    // An absent type keeps "static", while an empty one is stored as empty.
    if (root.HasAttribute("type")) m->type_ = root.GetAttributeValue("type");
    m->minimumUpdatePeriod_ = root.GetAttributeValue("minimumUpdatePeriod");
    m->baseURLs_ = baseURLs(root);
    for (const xml::Node* p : root.GetSubNodes("Period")) m->periods_.push_back(period(*p));
    return m;
}

}  // namespace mpd
}  // namespace dash
