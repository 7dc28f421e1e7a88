// The user a serving process runs as once it holds what only root may
// open: the exporter started as root.
#pragma once

// From here on the process runs as `user`, with that user's ids and group
// and no other group, and keeps of root's privilege CAP_NET_RAW permitted
// alone, as keep_raw_socket_capability_permitted leaves it. On Linux;
// elsewhere raw sockets need root itself, which is kept. 0, or the errno of
// the step that failed (ENOENT: there is no such user).
int run_as(const char* user);
