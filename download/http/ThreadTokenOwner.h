// ThreadTokenOwner: whoever bounds how many transfers of a download run at once. A transfer
// that serves such an owner takes one of its tokens before it borrows a handle and gives it
// back when the attempt ends (CurlObject); with no free token the attempt does not start.
// Threads: both calls come from transfer threads, several at once; the owner locks its count.
#pragma once

class ThreadTokenOwner {
public:
    virtual ~ThreadTokenOwner() = default;

    // False, taking nothing, when no token is free.
    virtual bool takeThreadToken() = 0;
    virtual void giveThreadToken() = 0;
};
