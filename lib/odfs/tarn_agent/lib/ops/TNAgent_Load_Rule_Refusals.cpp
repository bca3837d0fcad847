/*
 * Keeps the names each load rule was refused, and converts them to and from a text record. Names
 * read by load are held as stored, and are dropped as they are taken, cleared or settled; names
 * refused anew are gathered apart as found. A new record is written from the found names and the
 * whole-rule mark, so stored names that are left over do not reach it. stored_left_ counts the
 * stored names over all rules and has to change with every insertion and removal.
 */
#include "odfs/tarn_agent/TNAgent_Load_Rule_Refusals.h"

#include <algorithm>

namespace {

const char kWholeLine[] = "whole=1";

// A path as messages show a long one: by its start only.
bool is_cut(const std::string &p)
{
    // "/v/lo..." is cut; "..." alone is not, as no start would remain to compare.
    return p.size() > 3 && p.compare(p.size() - 3, 3, "...") == 0;
}

} // namespace

bool TNAgent_Load_Rule_Refusals::Oid_less::operator()(const tbs_oid_t &a, const tbs_oid_t &b) const
{
    return tbs_oid_cmp(&a, &b) < 0;
}

// One refused name gives "whole=0", then a line with the reason, a tab and the path. parse_record
// splits at the first tab, so a path may hold tabs but a reason may not, and neither may hold a
// newline.
std::string TNAgent_Load_Rule_Refusals::record_text(bool whole, const std::vector<Refused_name> &names)
{
    std::string text = whole ? "whole=1\n" : "whole=0\n";
    for (const Refused_name &name : names)
        text += name.why + "\t" + name.path + "\n";
    return text;
}

const std::string &TNAgent_Load_Rule_Refusals::whole_record()
{
    static const std::string kWhole = record_text(true, {});
    return kWhole;
}

// Appends the record's names to *names and returns whether its first line asks for the whole rule.
// Lines without a tab are skipped, and empty text gives no names and false.
bool TNAgent_Load_Rule_Refusals::parse_record(const std::string &text, std::vector<Refused_name> *names)
{
    size_t at = text.find('\n');
    const bool whole = text.compare(0, at, kWholeLine) == 0;
    while (at != std::string::npos && at + 1 < text.size()) {
        const size_t end = text.find('\n', at + 1);
        const std::string line = text.substr(at + 1, end == std::string::npos ? end : end - at - 1);
        const size_t tab = line.find('\t');
        if (tab != std::string::npos)
            names->push_back({line.substr(tab + 1), line.substr(0, tab)});
        at = end;
    }
    return whole;
}

// Returns true when the rule is to be asked whole; the record's names are then not stored. The
// rule is entered in rules_ either way, so rules() lists it.
bool TNAgent_Load_Rule_Refusals::load(const tbs_oid_t &scope, const std::string &text, bool ask_whole)
{
    Rule &rule = rules_[scope];
    std::vector<Refused_name> names;
    const bool whole = parse_record(text, &names) || ask_whole;
    // A rule asked whole is refused again what does not fit.
    if (whole)
        return true;
    for (Refused_name &name : names)
        rule.stored.emplace(std::move(name.path), std::move(name.why));
    stored_left_ += names.size();
    return false;
}

const TNAgent_Load_Rule_Refusals::Stored &TNAgent_Load_Rule_Refusals::stored(const tbs_oid_t &scope) const
{
    // A shared empty set lets the method return a reference for an unknown rule without adding it
    // to rules_.
    static const Stored kNone;
    auto it = rules_.find(scope);
    return it != rules_.end() ? it->second.stored : kNone;
}

void TNAgent_Load_Rule_Refusals::clear_stored(const tbs_oid_t &scope)
{
    auto it = rules_.find(scope);
    if (it == rules_.end())
        return;
    stored_left_ -= it->second.stored.size();
    it->second.stored.clear();
}

// Removes the path from the first rule that stores it and names that rule in *scope. When no rule
// has it, *scope is left untouched.
bool TNAgent_Load_Rule_Refusals::take_stored(const std::string &path, tbs_oid_t *scope)
{
    for (auto &rule : rules_) {
        auto it = rule.second.stored.find(path);
        if (it == rule.second.stored.end())
            continue;
        rule.second.stored.erase(it);
        --stored_left_;
        *scope = rule.first;
        return true;
    }
    return false;
}

// Drops the stored names affected by a change at path, and returns the rules that lost names below
// it, which must be asked whole. A rule that lost just the name itself is not returned.
std::vector<tbs_oid_t> TNAgent_Load_Rule_Refusals::settle_at(const std::string &path, const std::string &shown)
{
    const bool path_cut = is_cut(path) || is_cut(shown);
    // The slash keeps siblings out: for "/v/a", "/v/a/x" is below but "/v/ab" is not. A cut path
    // gets none, because it may end in the middle of a name.
    const std::string below = (is_cut(path) ? path.substr(0, path.size() - 3) : path) + (is_cut(path) ? "" : "/");
    std::vector<tbs_oid_t> settled_rules;
    for (auto &rule : rules_) {
        Stored &stored = rule.second.stored;
        bool settled = false;
        for (auto it = stored.begin(); it != stored.end();) {
            const std::string &name = it->first;
            const bool name_cut = is_cut(name);
            const std::string start = name_cut ? name.substr(0, name.size() - 3) : name;
            // The name itself unloaded: the server holds it there no more.
            if (!path_cut && !name_cut && name == shown) {
                it = stored.erase(it);
                --stored_left_;
                continue;
            }
            // Names below it may fit where the directory went, or be gone:
            // the rule's names are asked whole. A name shown by its start
            // may be one of them.
            const size_t common = std::min(below.size(), start.size());
            // With a cut on either side, agreement over the shorter length is enough: the name
            // "/v/lo..." may lie below "/v/long/", as both begin with "/v/lo". Without a cut, just
            // the full prefix counts.
            const bool under = start.compare(0, below.size(), below) == 0 ||
                               ((name_cut || path_cut) && below.compare(0, common, start, 0, common) == 0);
            if (!under) {
                ++it;
                continue;
            }
            // erase gives the next entry, so the iterator is advanced by hand only for names that
            // are kept.
            it = stored.erase(it);
            --stored_left_;
            settled = true;
        }
        if (settled)
            settled_rules.push_back(rule.first);
    }
    return settled_rules;
}

void TNAgent_Load_Rule_Refusals::add_found(const tbs_oid_t &scope, const std::string &path, const std::string &why)
{
    rules_[scope].found.push_back({path, why});
}

// Marks the rule so that its next record starts with "whole=1", which makes load return true for
// it.
void TNAgent_Load_Rule_Refusals::ask_whole(const tbs_oid_t &scope)
{
    rules_[scope].whole_next = true;
}

bool TNAgent_Load_Rule_Refusals::asks_whole(const tbs_oid_t &scope) const
{
    auto it = rules_.find(scope);
    return it != rules_.end() && it->second.whole_next;
}

// Looks at new refusals and the whole-rule mark; names still stored from the earlier record do not
// count.
bool TNAgent_Load_Rule_Refusals::refuses(const tbs_oid_t &scope) const
{
    auto it = rules_.find(scope);
    return it != rules_.end() && (!it->second.found.empty() || it->second.whole_next);
}

bool TNAgent_Load_Rule_Refusals::any_refuses() const
{
    for (const auto &rule : rules_)
        if (!rule.second.found.empty() || rule.second.whole_next)
            return true;
    return false;
}

// Lists every rule entered so far, including those with nothing refused.
std::vector<tbs_oid_t> TNAgent_Load_Rule_Refusals::rules() const
{
    std::vector<tbs_oid_t> out;
    for (const auto &rule : rules_)
        out.push_back(rule.first);
    return out;
}

std::string TNAgent_Load_Rule_Refusals::record(const tbs_oid_t &scope) const
{
    auto it = rules_.find(scope);
    // Nothing refused gives an empty string, not a "whole=0" line, so callers can tell that there
    // is no record to keep.
    if (it == rules_.end() || (it->second.found.empty() && !it->second.whole_next))
        return std::string();
    return record_text(it->second.whole_next, it->second.found);
}
