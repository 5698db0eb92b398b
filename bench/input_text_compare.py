"""Text typing figures of input_latency_bench for this tree and for an older
engine, side by side with their ratios.

The older engine is the tree of a commit (default 1ca5718, the engine before
text kept its keycodes lent and used the keymap's own keys), exported with
`git archive` into a build folder of its own, with this tree's
bench/input_latency_bench.cpp put in its place (the bench uses no interface
the older engine lacks) and built there once.

    ninja -C build input_latency_bench
    python3 bench/input_text_compare.py [--build build] [--ref 1ca5718]
"""
import argparse
import json
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def build_reference(commit, source, jobs):
    """The tree of the commit in `source`, built in source/build (the layout
    of this tree, so that a shared compiler cache serves it)."""
    binary = os.path.join(source, "build", "bench", "input_latency_bench")
    if not os.path.isdir(source):
        os.makedirs(source)
        archive = subprocess.run(["git", "-C", ROOT, "archive", commit], check=True, capture_output=True).stdout
        subprocess.run(["tar", "-x", "-C", source], input=archive, check=True)
    shutil.copyfile(os.path.join(HERE, "input_latency_bench.cpp"), os.path.join(source, "bench", "input_latency_bench.cpp"))
    build = os.path.join(source, "build")
    if not os.path.isfile(os.path.join(build, "build.ninja")):
        subprocess.run(["cmake", "-S", source, "-B", build, "-G", "Ninja"], check=True,
                       stdout=subprocess.DEVNULL)
    subprocess.run(["ninja", "-C", build, f"-j{jobs}", "input_latency_bench"], check=True, stdout=subprocess.DEVNULL)
    return binary


def text_figures(binary):
    out = subprocess.run([binary, "--text"], check=True, capture_output=True, text=True).stdout
    lines = out.splitlines()
    figures = next(json.loads(l.split(" ", 1)[1]) for l in lines if l.startswith("text-figures "))
    return figures, "\n".join(l for l in lines if not l.startswith("text-figures "))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"), help="this tree's build folder")
    parser.add_argument("--ref", default="1ca5718", help="commit of the reference engine")
    parser.add_argument("--ref-dir", help="where the reference tree goes (default: <build>/ref-<commit>)")
    parser.add_argument("--jobs", type=int, default=4, help="build jobs for the reference")
    parser.add_argument("--build-only", action="store_true", help="build the reference, measure nothing")
    args = parser.parse_args()
    ref_binary = build_reference(args.ref, args.ref_dir or os.path.join(args.build, "ref-" + args.ref), args.jobs)
    if args.build_only:
        return
    new, new_text = text_figures(os.path.join(args.build, "bench", "input_latency_bench"))
    ref, ref_text = text_figures(ref_binary)
    print("this tree:\n" + new_text)
    print(f"reference ({args.ref}):\n" + ref_text)
    print(f"\n{'':28}{'this tree':>12}{'reference':>12}{'ratio':>8}")
    for key, label in [("syllables_seen", "syllables seen (of 100)"), ("syllable_p50_ms", "syllable p50 ms"),
                       ("syllable_p99_ms", "syllable p99 ms"), ("syllable_first_ms", "first syllable ms"),
                       ("syllable_last_ms", "last syllable ms"), ("paste_typed", "letters typed (of 1000)"),
                       ("paste_ms", "1,000 letters ms")]:
        a, b = new[key], ref[key]
        ratio = f"x{a / b:.3f}" if isinstance(a, (int, float)) and isinstance(b, (int, float)) and b else "-"
        print(f"{label:28}{a:>12}{b:>12}{ratio:>8}")
    print(f"{'letters intact':28}{str(new['paste_intact']):>12}{str(ref['paste_intact']):>12}")
    sys.stdout.flush()


if __name__ == "__main__":
    main()
