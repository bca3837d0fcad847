// The driver simulator as a standalone program.
#include "sim/lyra_sim.h"

int main(int argc, char **argv)
{
    return korvid_sim::lyra_sim_main(argc, argv);
}
