"""The demo's --save and --resume: a resumed model reports exactly what the
trained one did, in a new process."""

import os
import subprocess
import sys

import pytest

SMALL = ("--quick", "--train-chars", "3000", "--test-chars", "300", "--generate", "40", "--seed", "5")


def demo(*args, cwd):
    code = "import sys\nfrom orvela_engine.demo import main\nraise SystemExit(main(sys.argv[1:]))"
    env = dict(os.environ, PYTHONHASHSEED="random")
    return subprocess.run([sys.executable, "-c", code, *args], cwd=cwd, env=env, capture_output=True, text=True,
                          timeout=600)


def report(stdout):
    """The lines a resumed run must repeat: everything but the speed and the save/resume notes."""
    return [line for line in stdout.splitlines()
            if "tokens/s" not in line and "saved to" not in line and "resumed from" not in line]


@pytest.fixture(scope="module")
def saved_run(tmp_path_factory):
    folder = tmp_path_factory.mktemp("demo")
    trained = demo(*SMALL, "--save", "run.pkl", cwd=folder)
    assert trained.returncode == 0, trained.stderr
    return folder, trained


def test_a_resumed_model_reports_what_the_trained_one_did(saved_run):
    folder, trained = saved_run
    assert "trained model saved to run.pkl" in trained.stdout
    resumed = demo("--resume", "run.pkl", "--generate", "40", cwd=folder)
    assert resumed.returncode == 0, resumed.stderr
    assert "trained model resumed from run.pkl" in resumed.stdout
    assert report(resumed.stdout) == report(trained.stdout)


@pytest.mark.parametrize("args, message", [
    (("--resume", "missing.pkl"), "cannot resume from missing.pkl: No such file"),
    (("--resume", "junk.pkl"), "cannot resume from junk.pkl: not a saved run"),
    (("--resume", "run.pkl", "--quick"), "--resume keeps the saved run's settings: drop --quick"),
    (("--resume", "run.pkl", "--seed", "0"), "drop --seed"),
    (("--resume", "run.pkl", "--corpus", "other.txt"), "was trained on another corpus"),
    (("--quick", "--save", "nowhere/run.pkl"), "cannot save to nowhere/run.pkl: no such directory"),
])
def test_resume_errors_are_one_line(saved_run, args, message):
    folder, _ = saved_run
    (folder / "junk.pkl").write_bytes(b"\x80\x05 not really a pickle")
    (folder / "other.txt").write_text("another corpus entirely. " * 20)
    result = demo(*args, cwd=folder)
    assert result.returncode == 1
    assert message in result.stderr
    assert "Traceback" not in result.stderr
