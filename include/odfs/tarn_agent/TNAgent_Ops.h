// The table of client operations and the factory that the program installs
// (tna_set_op_factory): a request text is parsed, its root element's name
// picks the row, and the row's factory builds the operation. Rows not built
// yet answer through TNAgent_Unknown. The factory's error reply is
// TNAgent_AbstractOp::get_error_response and its end view the forced
// EndView.
#ifndef ODFS_TARN_AGENT_TNAGENT_OPS_H
#define ODFS_TARN_AGENT_TNAGENT_OPS_H

#include <cstddef>
#include <string>

#include "odfs/tarn_agent/TNAgent_AbstractOp.h"

class QvXmlDoc;

// One row: the root element's name, the class's factory (null: not built
// yet, the request is answered as unknown), the supported version and
// whether the transaction id is required.
struct TNAgent_Op_Row {
    const char *name;
    TNAgent_AbstractOp *(*make)(const std::string &request, QvXmlDoc *doc, const std::string &storage);
    const char *version;
    bool tx_id_required;
};

namespace TNAgent_Ops {

// The 31 rows in the order they are compared.
const TNAgent_Op_Row *table(size_t *count);
// The row whose name equals name exactly, or null.
const TNAgent_Op_Row *find(const std::string &name);

// Parses the request and builds its operation (owned by the caller), or
// null with *status 20021 (no document or no root). An encoding error
// gives TNAgent_XMLError (20057), another parse exception TNAgent_Unknown
// without document.
TNAgent_AbstractOp *create(const std::string &request, const std::string &storage, int *status);

// The name of the request's root element, read from the text without
// parsing it (a UTF-16 text known by its byte order mark; past a UTF-8 mark,
// blanks, the declaration, processing instructions, comments and a document
// type); "" when the text does not start like a document.
std::string root_name(const std::string &request);

// The factory for tna_set_op_factory.
const TNAgent_Op_Factory *factory();

} // namespace TNAgent_Ops

#endif
