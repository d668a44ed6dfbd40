#!/bin/bash
# One shard of a vantor run per SLURM array task. Submit with
#     jid=$(sbatch --parsable synth_array.sbatch)
#     sbatch --dependency=afterok:$jid --wrap "vantor merge out"
# where out is the run file's output folder. A task that is requeued or
# submitted again resumes its shard; the shards write into the same folder
# side by side, each with its own manifest-I-of-N.csv.
#SBATCH --job-name=vantor-synth
#SBATCH --array=0-99
#SBATCH --cpus-per-task=4
#SBATCH --time=02:00:00
#SBATCH --output=vantor-synth-%A_%a.log
set -euo pipefail

vantor synth run.yaml --resume \
    --shard "$SLURM_ARRAY_TASK_ID/${SLURM_ARRAY_TASK_COUNT:-100}" \
    --workers "${SLURM_CPUS_PER_TASK:-1}"
