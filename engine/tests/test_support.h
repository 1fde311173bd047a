#pragma once

#include <string>
#include <vector>

// A file of the test models that engine.fixtures wrote.
std::string testdata(const std::string & name);

// A scratch folder of this test program, emptied at start.
std::string scratch(const std::string & name);

// The largest absolute difference, relative to the largest magnitude of b (at least 1).
float max_rel_diff(const std::vector<float> & a, const std::vector<float> & b);
