#include "log.hpp"
int main() { return 0; }
