// vantor.Mixara: the synthesizer that mixes clean speech with noise at chosen
// SNRs into data sets of 16-bit wave files.
#pragma once
