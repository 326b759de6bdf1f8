/* Must draw a -Wnonnull warning: null where the header forbids it. */
#include <quarn/hostspec.h>

int check_null_res(void) { return quarn_getaddrinfo_hostspec("relay", 0, 0); }
int check_null_spec(struct addrinfo **res) { return quarn_getaddrinfo_hostspec2(0, 0, 0, res); }
