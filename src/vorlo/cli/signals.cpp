#include "vorlo/cli/signals.h"

namespace vorlo::cli {

SignalCapture::SignalCapture(Context root)
    : root_(std::move(root)), capture_([this] {
        if (received_.fetch_add(1) == 0) root_.Cancel();  // later ones are only absorbed
      }) {}

}  // namespace vorlo::cli
