// Element tree of a parsed request, its look-ups and its text form.
#include "odfs/xml/qv_xml_elem.h"

#include <algorithm>
#include <memory>
#include <utility>

QvXmlElem::QvXmlElem(const std::string &name, QvXmlDoc *document, QvXmlElem *parent)
    : name_(nullptr), document_(document), parent_(parent)
{
    Name *shared = nullptr;
    if (parent && !parent->children_.empty() && parent->children_.back()->name_->text == name)
        shared = parent->children_.back()->name_;
    if (parent)
        parent->children_.push_back(this);
    if (shared) {
        name_ = shared;
        name_->users++;
        return;
    }
    try {
        name_ = new Name{name, 1};
    } catch (...) {
        if (parent)
            parent->children_.pop_back();
        throw;
    }
}

QvXmlElem::Extra &QvXmlElem::extra()
{
    if (!extra_)
        extra_ = new Extra();
    return *extra_;
}

const std::vector<QvXmlAttr *> &QvXmlElem::get_attributes() const
{
    static const std::vector<QvXmlAttr *> none;
    return extra_ ? extra_->attributes : none;
}

void QvXmlElem::add_attribute(std::string name, std::string value)
{
    std::unique_ptr<QvXmlAttr> attribute(new QvXmlAttr(std::move(name), std::move(value)));
    extra().attributes.push_back(attribute.get());
    attribute.release();
}

static void unlink(std::vector<QvXmlElem *> &list, QvXmlElem *e)
{
    auto it = std::find(list.begin(), list.end(), e);
    if (it != list.end())
        list.erase(it);
}

QvXmlElem::~QvXmlElem()
{
    if (parent_) {
        unlink(parent_->children_, this);
        if (parent_->extra_)
            unlink(parent_->extra_->taken, this);
    }
    // The subtree is deleted without recursion: a request nested deep
    // enough would otherwise exhaust the worker's stack. Each element is
    // detached and emptied before its delete, so that delete has nothing to
    // walk.
    std::vector<QvXmlElem *> work;
    work.swap(children_);
    if (extra_) {
        for (QvXmlAttr *a : extra_->attributes)
            delete a;
        work.insert(work.end(), extra_->taken.begin(), extra_->taken.end());
        delete extra_;
        extra_ = nullptr;
    }
    while (!work.empty()) {
        QvXmlElem *e = work.back();
        work.pop_back();
        work.insert(work.end(), e->children_.begin(), e->children_.end());
        e->children_.clear();
        if (e->extra_) {
            work.insert(work.end(), e->extra_->taken.begin(), e->extra_->taken.end());
            e->extra_->taken.clear();
        }
        e->parent_ = nullptr;
        delete e;
    }
    if (--name_->users == 0)
        delete name_;
}

QvXmlElem *QvXmlElem::take_child(const std::string &name)
{
    for (auto it = children_.begin(); it != children_.end(); ++it) {
        if ((*it)->name_->text == name) {
            QvXmlElem *child = *it;
            Extra &x = extra(); // before the erase: a failed allocation loses nothing
            x.taken.reserve(x.taken.size() + 1);
            children_.erase(it);
            x.taken.push_back(child);
            return child;
        }
    }
    return nullptr;
}

QvXmlAttr *QvXmlElem::find_attribute(const std::string &name) const
{
    for (QvXmlAttr *a : get_attributes())
        if (a->name == name)
            return a;
    return nullptr;
}

std::string QvXmlElem::get_attribute(const std::string &name) const
{
    QvXmlAttr *a = find_attribute(name);
    return a ? a->value : std::string();
}

bool QvXmlElem::operator==(const QvXmlElem &other) const
{
    return name_->text == other.name_->text && text_ == other.text_ &&
           children_ == other.children_ && get_attributes() == other.get_attributes();
}

// Replaces every `from` by `to`, resuming after each replacement so that
// what was inserted is never scanned again.
static void replace_all(std::string &s, char from, const char *to)
{
    if (s.find(from) == std::string::npos)
        return;
    std::string out;
    out.reserve(s.size() + 8);
    for (char c : s) {
        if (c == from)
            out += to;
        else
            out += c;
    }
    s = std::move(out);
}

std::string QvXmlElem::get_escaped_text() const
{
    std::string s = text_;
    replace_all(s, '&', "&amp;");
    replace_all(s, '>', "&gt;");
    replace_all(s, '<', "&lt;");
    return s;
}

std::string qv_xml_get_child_text(QvXmlElem *element, const std::string &name)
{
    QvXmlElem *child = element ? element->take_child(name) : nullptr;
    return child ? child->get_text() : std::string();
}

bool qv_xml_has_child(QvXmlElem *element, const std::string &name)
{
    return element && element->take_child(name) != nullptr;
}

static void write_start(std::ostream &out, const QvXmlElem *e)
{
    out << '<' << e->get_name();
    for (const QvXmlAttr *a : e->get_attributes()) {
        out << ' ' << a->name;
        if (!a->value.empty())
            out << "=\"" << a->value << '"';
    }
    if (e->get_text().empty() && e->get_children().empty()) {
        out << "/>";
        return;
    }
    out << '>';
    if (!e->get_text().empty())
        out << e->get_escaped_text();
}

void qv_xml_write_element(std::ostream &out, const QvXmlElem *element)
{
    if (!element)
        return;
    // Depth-first with an explicit stack (element, next child), for the
    // same reason as the destructor.
    std::vector<std::pair<const QvXmlElem *, size_t>> stack;
    write_start(out, element);
    stack.emplace_back(element, 0);
    while (!stack.empty()) {
        auto &top = stack.back();
        const QvXmlElem *e = top.first;
        if (e->get_text().empty() && e->get_children().empty()) {
            stack.pop_back(); // written whole as "<name .../>"
            continue;
        }
        if (top.second < e->get_children().size()) {
            const QvXmlElem *child = e->get_children()[top.second++];
            write_start(out, child);
            stack.emplace_back(child, 0);
            continue;
        }
        out << "</" << e->get_name() << '>';
        stack.pop_back();
    }
}
