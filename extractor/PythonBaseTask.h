// PythonBaseTask: what the extractor manager's three queues carry (extraction tasks, and
// later the updater). Owned by shared pointers: the queue while it waits, the worker while
// it runs. run() is called once, on the worker of the task's queue.
#pragma once

class PythonBaseTask {
public:
    virtual ~PythonBaseTask() = default;
    virtual void run() = 0;
    virtual bool isSearch() const { return searchTask; }

protected:
    bool searchTask = false;
};
