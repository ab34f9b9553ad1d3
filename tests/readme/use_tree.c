/* Linked beside a README program, which runs as printed: points the library
   at the captured tree PELMORA_TREE before main starts. */
#include <stdio.h>
#include <stdlib.h>

#include "PelmoraLinux.h"

__attribute__((constructor)) static void use_tree(void)
{
    if (!PelmoraSetPowerSupplyRoot(PELMORA_TREE)) {
        fprintf(stderr, "cannot read the tree %s\n", PELMORA_TREE);
        exit(2);
    }
}
