// The names an update refused in each load rule, kept from one update to
// the next in the rule's refusal record: what the record of the rule's last
// end names (still refused unless this update's stream settles it), what
// this update refuses, and whether the rule is asked whole next time. The
// record's text is written and parsed here alone.
#ifndef ODFS_TARN_AGENT_TNAGENT_LOAD_RULE_REFUSALS_H
#define ODFS_TARN_AGENT_TNAGENT_LOAD_RULE_REFUSALS_H

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "tbs/tbs_uuid.h"

class TNAgent_Load_Rule_Refusals {
public:
    // A refused name: its path as messages show it (a long one by its start
    // only, "...", so that several names may share one) and why.
    struct Refused_name {
        std::string path;
        std::string why;
    };
    // Stored refusals by path: why.
    using Stored = std::multimap<std::string, std::string>;

    // The record's text: "whole=0" or "whole=1" (asked whole next time),
    // then a line "why<TAB>path" for each name.
    static std::string record_text(bool whole, const std::vector<Refused_name> &names);
    // The record of a rule asked whole that names nothing.
    static const std::string &whole_record();
    // Reads a record's text: whether it asks the rule whole, and its names
    // (a line without a tab names none).
    static bool parse_record(const std::string &text, std::vector<Refused_name> *names);

    // The rule's stored record (text) at the update's start. The rule is
    // asked whole when the record says so or ask_whole is set (its record
    // was unreadable, or it is asked from 0): then its names are not kept,
    // the stream refuses again what still does not fit. Returns whether
    // it is asked whole.
    bool load(const tbs_oid_t &scope, const std::string &text, bool ask_whole);
    // Stored refusals not settled yet, in all rules.
    size_t stored_left() const { return stored_left_; }
    // The rule's stored refusals (empty when it has none).
    const Stored &stored(const tbs_oid_t &scope) const;
    // Forgets the rule's stored refusals: the stream named them again.
    void clear_stored(const tbs_oid_t &scope);
    // Settles the first stored refusal of path in any rule; *scope: its rule.
    bool take_stored(const std::string &path, tbs_oid_t *scope);
    // Settles the stored refusals that a change at path (its form in
    // messages: shown) settles: the name itself unloaded, or names below a
    // directory that moved. Returns the rules that lost names below it.
    std::vector<tbs_oid_t> settle_at(const std::string &path, const std::string &shown);

    // This update refused a name of the rule.
    void add_found(const tbs_oid_t &scope, const std::string &path, const std::string &why);
    // The rule is asked whole at the next update.
    void ask_whole(const tbs_oid_t &scope);
    bool asks_whole(const tbs_oid_t &scope) const;
    // This update refuses names of the rule or asks it whole.
    bool refuses(const tbs_oid_t &scope) const;
    // refuses() of any rule.
    bool any_refuses() const;
    // Any rule kept here: its record named refusals at the start, or this
    // update refuses or asks it.
    bool any_rule() const { return !rules_.empty(); }
    // The rules kept here, in order.
    std::vector<tbs_oid_t> rules() const;
    // The record the rule's end stores: "" when it has nothing to say.
    std::string record(const tbs_oid_t &scope) const;

private:
    struct Oid_less {
        bool operator()(const tbs_oid_t &a, const tbs_oid_t &b) const;
    };
    struct Rule {
        Stored stored;
        std::vector<Refused_name> found;
        bool whole_next = false;
    };
    std::map<tbs_oid_t, Rule, Oid_less> rules_;
    size_t stored_left_ = 0;
};

#endif
