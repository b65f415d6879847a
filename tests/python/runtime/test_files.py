"""Files written whole: the file's own name in errors, and the modes a plain write gives."""

import os
import stat

import pytest
from korvex.runtime import files


def test_a_failed_write_names_the_file_never_its_temporary_name(tmp_path):
    """A directory that takes the file's place while it is written: the rename fails."""
    target = tmp_path / "ratings.png"

    def write(f):
        f.write(b"png")
        target.mkdir()

    with pytest.raises(IsADirectoryError) as e:
        files.atomic_write(target, write)
    assert (e.value.filename, e.value.strerror) == (str(target), "Is a directory")
    assert list(tmp_path.iterdir()) == [target] and list(target.iterdir()) == []


@pytest.mark.parametrize("umask,new_mode", [(0o022, 0o644), (0o077, 0o600), (0o002, 0o664)])
def test_written_files_follow_the_umask_and_keep_an_old_mode(tmp_path, umask, new_mode):
    old = os.umask(umask)
    try:
        files.write_json(tmp_path / "new.json", {})
        kept = tmp_path / "kept.png"
        kept.write_bytes(b"old")
        os.chmod(kept, 0o640)
        files.atomic_write(kept, lambda f: f.write(b"new"))
    finally:
        os.umask(old)
    assert stat.S_IMODE(os.stat(tmp_path / "new.json").st_mode) == new_mode
    assert stat.S_IMODE(os.stat(kept).st_mode) == 0o640 and kept.read_bytes() == b"new"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["kept.png", "new.json"]
