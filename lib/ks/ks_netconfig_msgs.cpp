/* The built-in transport table and the network-type names. */
#include "ks_netconfig_private.h"

// Defines the tables for picking a transport: four transports, IPv6 rows before IPv4 and datagram
// before stream within a family, and eight network-type names with their codes.
ks_netconfig ks_netconfig_table[KS_NETCONFIG_COUNT] = {
    {"udp6", KS_NC_TPI_CLTS, 0, "inet6", "udp", "-", 0, nullptr},
    {"tcp6", KS_NC_TPI_COTS_ORD, 0, "inet6", "tcp", "-", 0, nullptr},
    {"udp", KS_NC_TPI_CLTS, 0, "inet", "udp", "-", 0, nullptr},
    {"tcp", KS_NC_TPI_COTS_ORD, 0, "inet", "tcp", "-", 0, nullptr},
};

// A shorter list would leave trailing rows with a null name.
const ks_nettype_name ks_nettype_names[KS_NETTYPE_NAME_COUNT] = {
    {"netpath", KS_NETTYPE_NETPATH},     {"visible", KS_NETTYPE_VISIBLE},
    {"circuit_v", KS_NETTYPE_CIRCUIT_V}, {"datagram_v", KS_NETTYPE_DATAGRAM_V},
    {"circuit_n", KS_NETTYPE_CIRCUIT_N}, {"datagram_n", KS_NETTYPE_DATAGRAM_N},
    {"tcp", KS_NETTYPE_TCP},             {"udp", KS_NETTYPE_UDP},
};
