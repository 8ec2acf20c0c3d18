/*
 * Turns XML text, from a buffer or a file, into a tree of Node objects by pulling events one at a
 * time from libxml2's reader. Parse() keeps a stack of the elements still open: a start event
 * hangs a new Node under the top one, an end event pops it, and text is added to the top one. The
 * tree reaches root_ only after the input has ended without error, so a failed Parse() leaves no
 * partial tree. The Node lookups then search one level below the node they are called on.
 */
#include "download/dash/DOMParser.h"

#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlreader.h>

#include <mutex>

namespace dash {
namespace xml {

namespace {

void silentGeneric(void*, const char*, ...) {}
void silentStructured(void*, xmlErrorPtr) {}
void silentReader(void*, const char*, xmlParserSeverities, xmlTextReaderLocatorPtr) {}

// No network, no DTD loaded or validated, entities not substituted, no reports.
const int kReaderOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

// Runs at each Parse(), because the calling thread may differ from the one before; only
// xmlInitParser() is limited to once.
void prepareThread() {
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
    // libxml2's error functions are per thread: this thread's reports go nowhere.
    xmlSetGenericErrorFunc(nullptr, silentGeneric);
    xmlSetStructuredErrorFunc(nullptr, silentStructured);
}

std::string text(const xmlChar* s) { return s ? std::string(reinterpret_cast<const char*>(s)) : std::string(); }

}  // namespace

std::string Node::GetAttributeValue(const std::string& key) const {
    auto it = attributes_.find(key);
    return it == attributes_.end() ? std::string() : it->second;
}

std::vector<const Node*> Node::GetSubNodes(const std::string& name) const {
    std::vector<const Node*> out;
    for (auto& n : subNodes_)
        if (n->GetName() == name) out.push_back(n.get());
    return out;
}

const Node* Node::GetSubNode(const std::string& name) const {
    for (auto& n : subNodes_)
        if (n->GetName() == name) return n.get();
    return nullptr;
}

// The returned pointer stays good when subNodes_ grows, since the vector moves the unique_ptrs and
// not the Nodes; Parse() relies on this for its stack.
Node* Node::AddSubNode(std::unique_ptr<Node> node) {
    subNodes_.push_back(std::move(node));
    return subNodes_.back().get();
}

DOMParser::DOMParser(const std::string& path) : path_(path) {}

// A negative length counts as 0. A null buffer must come with a length of 0 or less, since the
// trimming loop reads the last byte.
DOMParser::DOMParser(const char* buffer, int length) : buffer_(buffer), length_(length < 0 ? 0 : length) {
    // A terminating NUL counted in the length makes libxml2 fail the document.
    while (length_ > 0 && buffer_[length_ - 1] == '\0') --length_;
    if (length_ == 0) buffer_ = nullptr;
}

bool DOMParser::Parse() {
    root_.reset();
    prepareThread();
    xmlTextReaderPtr reader = nullptr;
    if (buffer_) {
        if (length_ > kMaxDocumentBytes) return false;
        reader = xmlReaderForMemory(buffer_, length_, "", nullptr, kReaderOptions);
    } else {
        if (path_.empty()) return false;
        reader = xmlReaderForFile(path_.c_str(), nullptr, kReaderOptions);
    }
    if (!reader) return false;
    xmlTextReaderSetErrorHandler(reader, silentReader, nullptr);

    std::unique_ptr<Node> root;
    std::vector<Node*> open;  // the elements not yet closed, innermost last
    bool ok = true;
    int r;
    while ((r = xmlTextReaderRead(reader)) == 1) {
        const int type = xmlTextReaderNodeType(reader);
        if (type == XML_READER_TYPE_ELEMENT) {
            if (root && open.empty()) {  // a second top-level element: not well-formed
                ok = false;
                break;
            }
            std::unique_ptr<Node> node(new Node(text(xmlTextReaderConstLocalName(reader))));
            // Asked before the attribute walk, as the reader answers no while it stands on an
            // attribute. An empty element gets no end event, so pushing it on the stack would
            // leave it open for good and fail the document.
            const bool empty = xmlTextReaderIsEmptyElement(reader) == 1;
            while (xmlTextReaderMoveToNextAttribute(reader) == 1) {
                // Namespace declarations are not attributes of the model.
                if (xmlTextReaderIsNamespaceDecl(reader) == 1) continue;
                node->AddAttribute(text(xmlTextReaderConstLocalName(reader)), text(xmlTextReaderConstValue(reader)));
            }
            xmlTextReaderMoveToElement(reader);
            Node* added;
            if (open.empty()) {
                root = std::move(node);
                added = root.get();
            } else {
                added = open.back()->AddSubNode(std::move(node));
            }
            if (!empty) open.push_back(added);
        } else if (type == XML_READER_TYPE_END_ELEMENT) {
            if (!open.empty()) open.pop_back();
        } else if (type == XML_READER_TYPE_TEXT || type == XML_READER_TYPE_CDATA) {
            if (!open.empty()) open.back()->AppendText(text(xmlTextReaderConstValue(reader)));
        }
    }
    // The reader gives 0 at a clean end and -1 on an error.
    if (r != 0) ok = false;  // a read error: the document is not well-formed
    xmlFreeTextReader(reader);
    if (ok && root && open.empty()) root_ = std::move(root);
    return root_ != nullptr;
}

}  // namespace xml
}  // namespace dash
