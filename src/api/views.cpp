/*
 * Ties a project's lists to the path of its detail request, so that an error about either list
 * names where it came from.
 */
#include "api/views.hpp"

#include "api/endpoints.hpp"

namespace qm {

std::string ProjectView::detailPath() const { return endpoints::projectDetail(id()).path; }

RecordList<EnvironmentView> ProjectView::environments() const {
    return RecordList<EnvironmentView>(member("environments"), detailPath(), "environments");
}

RecordList<ReleaseView> ProjectView::releases() const {
    return RecordList<ReleaseView>(member("releases"), detailPath(), "releases");
}

}  // namespace qm
