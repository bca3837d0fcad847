// A strict reader of dump text for the tests, driven by the same field table
// as the writer: one blank before each token, counted fields as " <len>:" and
// exactly len raw bytes, one newline after each record. It checks the
// writer's syntax only; field values are compared by the tests.
#ifndef DUMPER_DUMP_PARSE_H
#define DUMPER_DUMP_PARSE_H

#include <cstdlib>
#include <string>
#include <vector>

#include "odfs/tnadb/tnagent_db_dump_fmt.h"

namespace dumpertest {

struct record {
    std::string keyword;
    // One entry per field of the keyword's row; each holds the field's
    // tokens (a counted field is one token of its raw bytes; a list field
    // is its count followed by its items; an attribute block its words).
    std::vector<std::vector<std::string>> fields;
    const std::string &at(size_t field, size_t token = 0) const { return fields.at(field).at(token); }
};

class dump_reader {
public:
    explicit dump_reader(const std::string &text) : s_(text) {}

    // Every record of the text, or false with error() set.
    bool read_all(std::vector<record> &out)
    {
        while (pos_ < s_.size()) {
            record r;
            if (!read_record(r)) return false;
            out.push_back(std::move(r));
        }
        return true;
    }
    const std::string &error() const { return err_; }

private:
    bool fail(const std::string &why)
    {
        err_ = why + " at byte " + std::to_string(pos_);
        return false;
    }
    bool word(std::string &out)
    {
        size_t start = pos_;
        while (pos_ < s_.size() && s_[pos_] != ' ' && s_[pos_] != '\n') ++pos_;
        if (pos_ == start) return fail("empty token");
        out = s_.substr(start, pos_ - start);
        return true;
    }
    bool token(std::string &out)
    {
        if (pos_ >= s_.size() || s_[pos_] != ' ') return fail("missing blank");
        ++pos_;
        return word(out);
    }
    bool hex(std::vector<std::string> &f, uint32_t *value = nullptr)
    {
        std::string t;
        if (!token(t)) return false;
        if (t.find_first_not_of("0123456789abcdef") != std::string::npos) return fail("not lower-case hex: " + t);
        if (value != nullptr) *value = static_cast<uint32_t>(std::strtoul(t.c_str(), nullptr, 16));
        f.push_back(t);
        return true;
    }
    bool plain(std::vector<std::string> &f)
    {
        std::string t;
        if (!token(t)) return false;
        f.push_back(t);
        return true;
    }
    bool counted(std::vector<std::string> &f, uint32_t limit)
    {
        if (pos_ >= s_.size() || s_[pos_] != ' ') return fail("missing blank before count");
        ++pos_;
        size_t start = pos_;
        while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
        if (pos_ == start || pos_ >= s_.size() || s_[pos_] != ':') return fail("bad count");
        size_t len = std::strtoul(s_.substr(start, pos_ - start).c_str(), nullptr, 10);
        ++pos_;
        if (limit != 0 && len >= limit) return fail("counted text over its limit");
        if (s_.size() - pos_ < len) return fail("counted text runs past the end");
        f.push_back(s_.substr(pos_, len));
        pos_ += len;
        return true;
    }
    bool field(const tna_db_dump_field &d, std::vector<std::string> &f)
    {
        uint32_t n = 0;
        switch (d.kind) {
        case TNA_DUMP_HEX32:
        case TNA_DUMP_HEX64:
            return hex(f);
        case TNA_DUMP_DEC:
        case TNA_DUMP_UUID:
        case TNA_DUMP_OID:
        case TNA_DUMP_SID:
            return plain(f);
        case TNA_DUMP_TEXT:
            return counted(f, d.limit);
        case TNA_DUMP_BYTES:
            return counted(f, 0);
        case TNA_DUMP_PAIRS:
            if (!hex(f, &n)) return false;
            for (uint32_t i = 0; i < n; ++i)
                if (!plain(f) || !plain(f)) return false;
            return true;
        case TNA_DUMP_OIDS:
        case TNA_DUMP_UUIDS:
            if (!hex(f, &n)) return false;
            for (uint32_t i = 0; i < n; ++i)
                if (!plain(f)) return false;
            return true;
        case TNA_DUMP_ATTR_INODE:
            if (!hex(f) || !hex(f) || !plain(f) || !plain(f) || !hex(f)) return false;
            for (int i = 0; i < 8; ++i)
                if (!hex(f)) return false;
            return true;
        case TNA_DUMP_ATTR_NS:
            for (int i = 0; i < 11; ++i)
                if (!hex(f)) return false;
            return true;
        }
        return fail("unknown field kind");
    }
    bool read_record(record &r)
    {
        if (!word(r.keyword)) return false;
        const tna_db_dump_keyword *row = tna_db_dump_find_keyword(r.keyword.c_str());
        if (row == nullptr) return fail("unknown keyword " + r.keyword);
        r.fields.resize(row->nfields);
        for (size_t i = 0; i < row->nfields; ++i)
            if (!field(row->fields[i], r.fields[i])) return false;
        if (pos_ >= s_.size() || s_[pos_] != '\n') return fail("record of " + r.keyword + " not ended by a newline");
        ++pos_;
        return true;
    }

    const std::string &s_;
    size_t pos_ = 0;
    std::string err_;
};

inline std::vector<record> parse(const std::string &text, std::string *error = nullptr)
{
    std::vector<record> out;
    dump_reader r(text);
    if (!r.read_all(out)) {
        if (error != nullptr) *error = r.error();
        out.clear();
        out.push_back(record{"<error>", {}});
    }
    return out;
}

} // namespace dumpertest

#endif
