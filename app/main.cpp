#include "app/startup.h"

int main() { murmel::run(); }
