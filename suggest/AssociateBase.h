// AssociateBase: a job of the suggestion worker (a suggestion request, a history report or
// a history-file write). Owner: a shared pointer held by the pool task that runs it (or drops
// it unrun). Threads: made on a host thread, run() once on the suggestion worker.
#pragma once

class AssociateBase {
public:
    virtual ~AssociateBase() = default;
    virtual void run() = 0;
    virtual void setId(int value) { id = value; }

protected:
    int id = -1;  // the host id the job reports with
};
