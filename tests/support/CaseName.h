#pragma once
// Names a parameterised case after its row's `name` field, so a failure reads
// "Cues/TrackSwitchCueTest.DecidesAndReportsOnce/JingleInside".

#include <gtest/gtest.h>

#include <string>

namespace kestrune::testing {

struct CaseName {
    template <typename Row>
    std::string operator()(const ::testing::TestParamInfo<Row>& row) const {
        return row.param.name;
    }
};

}  // namespace kestrune::testing
