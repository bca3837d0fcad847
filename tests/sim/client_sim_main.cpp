/*
 * Runs the client simulator as a program and returns its exit code.
 */
#include "sim/client_sim.h"

int main(int argc, char **argv)
{
    return korvid_sim::client_sim_main(argc, argv);
}
