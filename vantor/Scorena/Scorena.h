// vantor.Scorena: scoring enhanced speech against clean references.
//
// Python API:
//   AudioEvaluate(clean_list, noisy_list, *, metrics=None)   bind_evaluate.cpp
//     eval(method, enhanced_list), get_df(), get_scores(), plot(), from_manifest(path, **kw)
//     (its state, pairing, eval, the report and the PESQ program: vantor/evaluator.py;
//     measuring chosen metrics, manifests and plots: vantor/scoring.py)
//
// Plain C++ cores:
//   measures.h   classic and extended STOI, BSS-Eval SDR, SI-SDR; files read as stored
//   pairs.h      (reference, degraded) pairs with the chosen native metrics, NaN with reasons
//   triples.h    the specified scorers' triples, and the PESQ program's output
//
// Bindings (bind*.cpp, declared in bind.h) only convert.
#pragma once

#include "measures.h"
#include "pairs.h"
#include "triples.h"
