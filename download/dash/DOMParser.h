// dash::xml: the element tree of a manifest, read with libxml2's text reader. Elements and
// attributes are kept by their local names (real manifests carry a default namespace, and
// prefixes differ between writers).
//
// Reading is safe for outside input: no network access, no DTD loaded, entities left
// unexpanded, a size cap, libxml2's own error output routed away (it prints nothing).
//
// Ownership: a Node owns its children; the parser owns the root until the caller takes it.
// Threads: a parser is used by one thread; parsers on different threads run at once
// (libxml2 is initialised once for the process).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace dash {
namespace xml {

class Node {
public:
    explicit Node(const std::string& name) : name_(name) {}

    const std::string& GetName() const { return name_; }
    // The attribute's value, "" when absent.
    std::string GetAttributeValue(const std::string& key) const;
    bool HasAttribute(const std::string& key) const { return attributes_.count(key) != 0; }
    const std::string& GetText() const { return text_; }
    const std::vector<std::unique_ptr<Node>>& GetSubNodes() const { return subNodes_; }
    // Direct children with this local name, in document order.
    std::vector<const Node*> GetSubNodes(const std::string& name) const;
    // The first direct child with this local name, or null.
    const Node* GetSubNode(const std::string& name) const;

    void AddAttribute(const std::string& key, const std::string& value) { attributes_[key] = value; }
    void AppendText(const std::string& text) { text_ += text; }
    Node* AddSubNode(std::unique_ptr<Node> node);

private:
    std::string name_;
    std::map<std::string, std::string> attributes_;
    std::string text_;
    std::vector<std::unique_ptr<Node>> subNodes_;
};

class DOMParser {
public:
    // Documents above this size are refused unread.
    static constexpr int kMaxDocumentBytes = 16 * 1024 * 1024;

    // Reads the file at path.
    explicit DOMParser(const std::string& path);
    // Reads length bytes at buffer (only during Parse). A length of 0 means the (empty)
    // file path is read instead, which gives no root.
    DOMParser(const char* buffer, int length);

    // True when a root node was built from a well-formed document.
    bool Parse();
    const Node* GetRootNode() const { return root_.get(); }
    std::unique_ptr<Node> TakeRootNode() { return std::move(root_); }

private:
    std::string path_;
    const char* buffer_ = nullptr;
    int length_ = 0;
    std::unique_ptr<Node> root_;
};

}  // namespace xml
}  // namespace dash
