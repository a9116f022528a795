// Program entry of the driver (the real command line comes with the run driver).
int main() { return 0; }
