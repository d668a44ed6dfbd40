// The fixed usage text of the Synthesizer (see usage.h).
#include "usage.h"

#include <utility>

namespace vantor::mixara {

// Returns a reference to one string that is built on the first call and kept for the rest of the
// program, so callers may hold the reference instead of copying the text.
const std::string &usage_text() {
    // (leading blanks, text) per line.
    static const std::pair<int, const char *> lines[] = {
        {0, ""},
        {8, "syx = Synthesizer(clean, noise, out_path='', snr_ratio=(-5, 0, 5))"},
        {12, "clean, noise: 音頻資料, 可以是 "},
        {18, "clean = 'data/clean' # str"},
        {18, "clean = ['data/clean', 'data/clean2'] # list"},
        {18, "clean = 'wave.txt' # .txt file"},
        {18, "clean = ['wave.txt', 'data/clean2'] # list"},
        {12, "out_path: 資料輸出路徑"},
        {0, ""},
        {12, "snr_ratio: 混音 SNR 值, 可以是任何整數值, 一個或多個 "},
        {18, "snr_ratio = [10]"},
        {18, "snr_ratio = [-5, 0, 5]"},
        {0, ""},
        {8, "syx.syn(mode='regular', add_clean=False, rdn_choice=None)"},
        {12, "mode: 混音方法"},
        {18, "mode = 'regular' 或 'increment'"},
        {22, "mode: 'reg' or 'regular'"},
        {26, "-> noiseWaves 按照 snrRatio & noise順序，循環加入cleanWaves(產生音檔數量與cleanWaves數量一樣)"},
        {22, "mode: 'inc' or 'increment'"},
        {26, "-> 產生音檔數量為 cleanWaves * noiseWaves * snrRatio"},
        {12, "add_clean: 是否將原始音檔輸出"},
        {12, "rdn_choice: 是否從輸入資料clean中隨機選取資料做為新的輸入資料clean"},
        {0, ""},
        {8, "syx.syn_backGround(background_path, background_snr=(5,), addClean, rdnChoice)"},
        {12, "將 noise 與 background_path的音檔 按照 background_snr 混合"},
        {12, "再 按照 snr_ratio 混入clean"},
        {12, "產生音檔數量為: clean*((1+noise)*(1+backgroundnoise)-1)*snr*(1+20%(silence))"},
        {12, "background_path: 輸入資料"},
        {12, "background_snr: 混音 SNR 值, 可以是任何整數值, 一個或多個"},
        {18, "snr_ratio = [10]"},
        {18, "snr_ratio = [-5, 0, 5]"},
        {12, "add_clean: 是否將原始音檔輸出"},
        {12, "rdn_choice: 是否從輸入資料clean中隨機選取資料做為新的輸入資料clean"},
        {0, ""},
        {8, "syn_waves(synWavesList, isSilence: bool, num=None)"},
        {12, "synWavesList = [[save_dir, clean_file, noise_file, snr], ... ]"},
        {8, ""},
    };
    // The lambda runs once, and C++ initializes a function-local static only once even when
    // several threads make the first call together.
    static const std::string text = [] {
        std::string t;
        bool first = true;
        for (const auto &[blanks, line] : lines) {
            // A newline goes between entries, never after the last one, so the empty first entry
            // makes the text start with a newline and the final {8, ""} entry ends it with eight
            // blanks and no trailing newline.
            if (!first) t += '\n';
            first = false;
            // Every blank count in the table is non-negative, so the cast keeps its value; for
            // example {12, "out_path: ..."} becomes twelve spaces followed by that text.
            t.append(static_cast<std::size_t>(blanks), ' ');
            t += line;
        }
        return t;
    }();
    return text;
}

}  // namespace vantor::mixara
