/*
 * Entry point of check_pmtu6; run_check's result is the exit status.
 */
#include "check/plugin.h"

int main(int argc, char** argv)
{
    return run_check(argc, argv);
}
