"""Command line: build the direct synapses of token files on a Dask cluster.

    python -m orvela_engine.distributed corpus-*.npy --window 8 --out synapses/
    python -m orvela_engine.distributed tokens.u32 --dtype uint32 --window 8 \\
        --scheduler tcp://scheduler:8786 --out /shared/synapses/
"""

from __future__ import annotations

import argparse
import sys
import time


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        prog="python -m orvela_engine.distributed",
        description="Build the direct synapses of a token corpus on a Dask cluster and write "
                    "one .npz file per partition (arrays delay, pre, post, weight) plus "
                    "manifest.json to the output folder. The files form one token stream in "
                    "the order given.")
    parser.add_argument("corpus", nargs="+", metavar="FILE",
                        help="token files: .npy (1-D unsigned integers) or raw little-endian "
                             "tokens (give --dtype)")
    parser.add_argument("-w", "--window", type=int, required=True,
                        help="context window: the largest delay counted (at least 1)")
    parser.add_argument("-o", "--out", required=True, metavar="DIR",
                        help="output folder (created if missing)")
    parser.add_argument("--dtype", choices=("uint32", "uint64"),
                        help="token type of raw files")
    parser.add_argument("--scheduler", default="local", metavar="ADDRESS",
                        help="address of a running Dask scheduler, e.g. tcp://10.0.0.5:8786; "
                             "'local' (default) starts a cluster on 127.0.0.1")
    parser.add_argument("--workers", type=int, default=2,
                        help="worker processes of the local cluster (default 2)")
    parser.add_argument("--connect-timeout", type=float, default=30, metavar="SECONDS",
                        help="how long to try reaching --scheduler (default 30)")
    parser.add_argument("--shard-tokens", type=int, default=1 << 20,
                        help="tokens counted per task (default 1048576)")
    parser.add_argument("--partitions", type=int,
                        help="number of output files (default: one per shard)")
    parser.add_argument("--overwrite", action="store_true",
                        help="replace an earlier result in the output folder")
    parser.add_argument("--no-progress", action="store_true", help="no progress bar")
    args = parser.parse_args(argv)

    for flag, value in (("--window", args.window), ("--workers", args.workers),
                        ("--shard-tokens", args.shard_tokens), ("--partitions", args.partitions)):
        if value is not None and value < 1:
            parser.exit(2, f"error: {flag} must be at least 1, got {value}\n")
    if not args.connect_timeout > 0:
        parser.exit(2, f"error: --connect-timeout must be positive, got {args.connect_timeout}\n")
    try:
        from dask.distributed import Client, LocalCluster
    except ImportError:
        parser.exit(2, "this command needs the distributed extra: "
                       "pip install 'orvela_engine[distributed]'\n")
    from orvela_engine.distributed.synapses import SynapseJob, _plan

    # Corpus, arguments and output folder are checked, and the folder taken,
    # before a cluster is started or a scheduler asked.
    try:
        plan = _plan(args.corpus, args.window, args.out, args.dtype, args.shard_tokens,
                     args.partitions, args.overwrite)
    except (ValueError, TypeError, OSError) as exc:
        parser.exit(2, f"error: {exc}\n")
    cluster = client = None
    try:
        if args.scheduler == "local":
            cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                                   host="127.0.0.1", dashboard_address=None)
            client = Client(cluster)
        else:
            try:
                client = Client(args.scheduler, timeout=args.connect_timeout)
            except (OSError, ValueError, TypeError) as exc:  # TimeoutError is an OSError
                parser.exit(2, f"error: cannot reach the scheduler at {args.scheduler} "
                               f"within {args.connect_timeout:g} s: {exc}\n")
        start = time.perf_counter()
        job = SynapseJob(client, plan)
        manifest = job.result(progress=not args.no_progress)
        rows = sum(p["rows"] for p in manifest["partitions"])
        print(f"\n{manifest['tokens']} tokens, window {manifest['context_window']}: {rows} synapses "
              f"in {len(manifest['partitions'])} files under {job.out_dir} "
              f"({time.perf_counter() - start:.1f} s)")
    finally:
        plan.lock.release()
        if client is not None:
            client.close()
        if cluster is not None:
            cluster.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
