/*
 * Starts pmtu6 by handing the arguments to run_discovery.
 */
#include "pmtu6/driver.h"

int main(int argc, char** argv)
{
    return run_discovery(argc, argv);
}
