/*
 * Computes a voice probability by normalising the features, passing them through a tanh layer and
 * squashing the weighted sum with a logistic function.
 */
#include <cmath>

#include "audio/processor/vad.hpp"
#include "processor/vad_features.hpp"

namespace audio::processor {

namespace {

namespace w = vad_weights;

// A one-hidden-layer network over the features; the features carry the state.
class SmallVadModel final : public VadModel {
  public:
    explicit SmallVadModel(NoiseFloorStart start) : features_(start) {}

    float process(std::span<const float, kVadModelFrame> frame) override {
        const auto f = features_.next(frame);
        std::array<double, w::kFeatures> x;
        for (int i = 0; i < w::kFeatures; ++i) {
            const auto u = static_cast<std::size_t>(i);
            // Must be the same shift and scale the weights were trained with.
            x[u] = (f[u] - w::kFeatureMean[i]) * w::kFeatureScale[i];
        }
        double out = w::kOutputBias;
        for (int h = 0; h < w::kHidden; ++h) {
            double sum = w::kHiddenBias[h];
            // Weights lie row by row, so unit 2 starts at index 82 with 41 features.
            const float* row = &w::kHiddenWeights[h * w::kFeatures];
            for (int i = 0; i < w::kFeatures; ++i) {
                sum += row[i] * x[static_cast<std::size_t>(i)];
            }
            out += w::kOutputWeights[h] * std::tanh(sum);
        }
        const double p = 1.0 / (1.0 + std::exp(-out));
        // A NaN in the sum counts as no voice. A very negative sum overflows exp to infinity,
        // which correctly gives 0.
        return std::isfinite(p) ? static_cast<float>(p) : 0.0f;
    }

    void reset() override { features_.reset(); }

  private:
    VadFeatures features_;
};

}  // namespace

std::unique_ptr<VadModel> make_default_vad_model(NoiseFloorStart start) {
    return std::make_unique<SmallVadModel>(start);
}

}  // namespace audio::processor
