// Program entry of the driver.
#include "driver/driver.h"

int main(int argc, char** argv) { return korva::driverMain(argc, argv); }
