// dbdwrite: writes a dictionary file from a schema text.
//
//   dbdwrite SCHEMA OUTPUT.dbd
//
// Schema lines (numbers are those the declarations return, in order: files
// 0, 1, ...; records 10000, 10001, ...; fields record * 1000 + index; sets
// 20000, 20001, ...). '#' starts a comment.
//   page SIZE
//   datafile NAME [SLOTS_PER_PAGE]
//   keyfile NAME KEYS_PER_NODE
//   system FILE [ts]
//   record FILE [ts]
//   field RECORD TYPE LENGTH [key=n|d|u] [keyfile=FILE] [dims=A[,B[,C]]] [unsigned] [optional=K]
//     (optional=K: the key is stored only while optional-key bit K, 0..62, of the record is set)
//   compound RECORD d|u KEYFILE FIELD:a|d ...
//   set ORDER OWNER_RECORD [ts]
//   member SET RECORD [SORT_FIELD ...]
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "dbengine/eng_dict.h"
#include "dbengine/eng_error.h"

namespace {

// Accepts a decimal number only if it fills the whole word, so "12x" and an empty word fail. The
// range spans signed and unsigned 16-bit values together, and *v is written only on success.
bool to_int(const std::string &s, int *v) {
    char *end = nullptr;
    long n = std::strtol(s.c_str(), &end, 10);
    if (s.empty() || *end != '\0' || n < -32768 || n > 65535) return false;
    *v = static_cast<int>(n);
    return true;
}

// Returns the exit status 1, so main can report and leave in one statement.
int fail(int line, const std::string &why) {
    std::fprintf(stderr, "dbdwrite: line %d: %s\n", line, why.c_str());
    return 1;
}

}  // namespace

// Each line is one declaration passed to the builder, and the first bad line ends the run. The
// output is written only after the whole schema was read and built, so a schema error leaves an
// existing output file as it was. Exit status is 2 for wrong usage and 1 for other failures.
int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: dbdwrite SCHEMA OUTPUT.dbd\n");
        return 2;
    }
    std::ifstream in(argv[1]);
    if (!in) {
        std::fprintf(stderr, "dbdwrite: cannot read %s\n", argv[1]);
        return 1;
    }
    // Empty until the page line creates it, which is also how a missing or repeated page line is
    // noticed.
    std::unique_ptr<dict_builder> b;
    std::string text;
    int line = 0;
    while (std::getline(in, text)) {
        ++line;
        size_t hash = text.find('#');
        if (hash != std::string::npos) text.erase(hash);
        std::istringstream ss(text);
        std::vector<std::string> w;
        for (std::string t; ss >> t;) w.push_back(t);
        // Blank and comment-only lines are skipped after being counted, so error messages match
        // the lines of the schema file.
        if (w.empty()) continue;
        const std::string &op = w[0];
        int a = 0, c = 0, rc = 0;
        if (op == "page") {
            if (w.size() != 2 || !to_int(w[1], &a) || b) return fail(line, "page SIZE, once, first");
            b.reset(new dict_builder(a));
            continue;
        }
        if (!b) return fail(line, "the page size comes first");
        // Word counts and number checks are part of these conditions, so a known keyword with the
        // wrong shape falls through to the final "cannot read" error.
        if (op == "datafile" && (w.size() == 2 || w.size() == 3)) {
            if (w.size() == 3 && !to_int(w[2], &a)) return fail(line, "bad slot count");
            // An omitted slot count is passed as 0.
            rc = b->data_file(w[1].c_str(), w.size() == 3 ? a : 0);
        } else if (op == "keyfile" && w.size() == 3 && to_int(w[2], &a)) {
            rc = b->key_file(w[1].c_str(), a);
        } else if (op == "system" && (w.size() == 2 || (w.size() == 3 && w[2] == "ts")) && to_int(w[1], &a)) {
            rc = b->system_record(a, w.size() == 3);
        } else if (op == "record" && (w.size() == 2 || (w.size() == 3 && w[2] == "ts")) && to_int(w[1], &a)) {
            rc = b->record(a, w.size() == 3);
        } else if (op == "field" && w.size() >= 4 && to_int(w[1], &a) && w[2].size() == 1 && to_int(w[3], &c)) {
            char key = 'n';
            // Stays -1 when no keyfile option is given, because 0 is a real file number.
            int keyfile = -1;
            int dims[3] = {0, 0, 0};
            uint16_t flags = 0;
            for (size_t i = 4; i < w.size(); ++i) {
                const std::string &o = w[i];
                if (o.rfind("key=", 0) == 0 && o.size() == 5) {
                    key = o[4];
                } else if (o.rfind("keyfile=", 0) == 0) {
                    if (!to_int(o.substr(8), &keyfile)) return fail(line, "bad key file");
                } else if (o.rfind("dims=", 0) == 0) {
                    std::istringstream ds(o.substr(5));
                    std::string d;
                    // Dimensions not given stay 0: dims=3,2 yields 3, 2, 0.
                    for (int k = 0; k < 3 && std::getline(ds, d, ','); ++k)
                        if (!to_int(d, &dims[k])) return fail(line, "bad dimension");
                } else if (o == "unsigned") {
                    flags |= FLD_UNSIGNED;
                } else if (o.rfind("optional=", 0) == 0) {
                    int k = -1;
                    if (!to_int(o.substr(9), &k) || k < 0 || k > 62) return fail(line, "bad optional-key number");
                    // The bit number is stored as K + 1 in the part of flags above FLD_OPTKEY_DIV,
                    // so 0 there means the key is not optional: K = 0 adds one FLD_OPTKEY_DIV and
                    // K = 62 adds 63. The remainder keeps the lower flags and drops the number
                    // from an earlier optional= option.
                    flags = static_cast<uint16_t>((flags % FLD_OPTKEY_DIV) + (k + 1) * FLD_OPTKEY_DIV);
                } else {
                    return fail(line, "unknown field option " + o);
                }
            }
            rc = b->field(a, w[2][0], c, key, keyfile, flags, dims[0], dims[1], dims[2]);
        } else if (op == "compound" && w.size() >= 5 && to_int(w[1], &a) && w[2].size() == 1 && to_int(w[3], &c)) {
            std::vector<std::pair<int, char>> comps;
            for (size_t i = 4; i < w.size(); ++i) {
                size_t colon = w[i].find(':');
                int f = 0;
                // Exactly one character must follow the colon. In "1002:d" the colon is at 4 and
                // the size is 6, which gives field 1002 and order 'd'.
                if (colon == std::string::npos || colon + 2 != w[i].size() || !to_int(w[i].substr(0, colon), &f))
                    return fail(line, "component FIELD:a|d");
                // Components keep the order in which they are written, which the builder receives
                // as the order of the key.
                comps.emplace_back(f, w[i][colon + 1]);
            }
            rc = b->compound(a, w[2][0], c, comps);
        } else if (op == "set" && (w.size() == 3 || (w.size() == 4 && w[3] == "ts")) && w[1].size() == 1 &&
                   to_int(w[2], &a)) {
            rc = b->set(w[1][0], a, w.size() == 4);
        } else if (op == "member" && w.size() >= 3 && to_int(w[1], &a) && to_int(w[2], &c)) {
            std::vector<int> sorts;
            for (size_t i = 3; i < w.size(); ++i) {
                int f = 0;
                if (!to_int(w[i], &f)) return fail(line, "bad sort field");
                sorts.push_back(f);
            }
            rc = b->member(a, c, sorts);
        } else {
            // The text shown has already lost its comment.
            return fail(line, "cannot read \"" + text + "\"");
        }
        // A negative result is a refusal. Other results are the assigned numbers, which are
        // dropped here because later schema lines name them by counting declarations.
        if (rc < 0) return fail(line, "declaration refused");
    }
    // Reached when the file held nothing but blank lines and comments, since other lines before
    // page have already failed.
    if (!b) return fail(line, "empty schema");
    dict_image img;
    // Errors that show only across the whole schema have no single line to blame, so this message
    // gives the engine's code instead.
    int rc = b->build(&img);
    if (rc != S_OKAY) {
        std::fprintf(stderr, "dbdwrite: the schema does not make a valid dictionary (%d)\n", rc);
        return 1;
    }
    rc = dict_write_file(img, argv[2]);
    if (rc != S_OKAY) {
        std::fprintf(stderr, "dbdwrite: cannot write %s (%d)\n", argv[2], rc);
        return 1;
    }
    return 0;
}
