/* A C program of another project, built against the installed libdiro.so: it calls the library
 * queries and prints the algorithm version. */
#include <diro/algorithm.h>

#include <stdio.h>

int main(void)
{
    char version[DIRO_ALGORITHM_VERSION_BYTES] = {0};
    if (ppp_param_init(0) != DIRO_NV_OK) {
        fprintf(stderr, "ppp_param_init(0) failed\n");
        return 1;
    }
    if (getAlgorithmVersion(version) != DIRO_NV_OK || version[0] == '\0') {
        fprintf(stderr, "getAlgorithmVersion failed\n");
        return 1;
    }
    if (templateGetPackedSize(NULL) != 0) {
        fprintf(stderr, "templateGetPackedSize(NULL) is not 0\n");
        return 1;
    }
    printf("algorithm version %s\n", version);
    return 0;
}
