// For tests that call mailupdater's steps in-process: the package tree under /var/packages in
// the test process's private mount namespace.
#pragma once

#include "mail_paths.h"

namespace kivo::test {

// A fresh /var/packages/MailDepot with etc and target/etc, removed again at the end. /var is a
// tmpfs of the test's own mount namespace (mounted on first use; the process aborts rather than
// touch the host's /var when it is not in a namespace of its own).
class PackageTree {
public:
    PackageTree();
    PackageTree(const PackageTree&) = delete;
    PackageTree& operator=(const PackageTree&) = delete;
    ~PackageTree();
};

}  // namespace kivo::test
