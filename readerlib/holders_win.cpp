// On Windows a COM port opens without sharing, so a port that another
// program has open is refused at CreateFile, and there is nothing to find.
#include "holders.h"

namespace rfdll {

std::vector<std::optional<Holder>> findHolders(const std::vector<std::string> &paths, const std::string &)
{
    return std::vector<std::optional<Holder>>(paths.size());
}

HolderLook lookForHolders(const std::vector<std::string> &paths, const HolderSources &)
{
    return {std::vector<std::optional<Holder>>(paths.size()), 0};
}

}  // namespace rfdll
