"""The shipped type stub names only what the package has, and everything it exports."""

import ast
import inspect
import os

import tz2sim


def stub():
    path = os.path.join(os.path.dirname(tz2sim.__file__), "__init__.pyi")
    return ast.parse(open(path).read())


def test_every_name_in_the_stub_exists():
    missing = []
    for node in stub().body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            name = node.name
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            name = node.target.id
        else:
            continue
        if name.startswith("_"):
            continue
        obj = getattr(tz2sim, name, None)
        if obj is None:
            missing.append(name)
            continue
        if isinstance(node, ast.ClassDef):
            for member in node.body:
                if isinstance(member, ast.FunctionDef) and not hasattr(obj, member.name):
                    missing.append(f"{name}.{member.name}")
    assert missing == []


def test_every_export_is_in_the_stub():
    named = set()
    for node in stub().body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            named.add(node.name)
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            named.add(node.target.id)
    assert sorted(set(tz2sim.__all__) - named) == []


def test_public_methods_are_in_the_stub_and_documented():
    classes = {n.name: n for n in stub().body if isinstance(n, ast.ClassDef)}
    for cname in ("Terminal", "Process", "Call"):
        cls = getattr(tz2sim, cname)
        listed = {m.name for m in classes[cname].body if isinstance(m, ast.FunctionDef)}
        for name, member in inspect.getmembers(cls):
            if name.startswith("_"):
                continue
            assert name in listed, f"{cname}.{name} is not in the stub"
            if callable(member):
                assert member.__doc__ and len(member.__doc__.splitlines()) >= 1, f"{cname}.{name}"
