import { describe, expect, it } from "vitest";
import { basename, dirname, extname, join, normalize, resolve } from "./path";

describe("path arithmetic", () => {
  it.each([
    ["", "."],
    ["/", "/"],
    ["a//b/./c/", "a/b/c"],
    ["/a/b/../../..", "/"],
    ["a/../../b", "../b"],
    ["./", "."],
  ])("normalize(%j) = %j", (input, expected) => expect(normalize(input)).toBe(expected));

  it.each([
    [["/home/u/.config/cloud.quorlet.varnox", "config.json"], "/home/u/.config/cloud.quorlet.varnox/config.json"],
    [["/a/", "/b"], "/a/b"],
    [["a", "", "b"], "a/b"],
  ])("join(%j) = %j", (parts, expected) => expect(join(...parts)).toBe(expected));

  it("resolve restarts at an absolute segment", () => {
    expect(resolve("/a", "b", "/c", "d")).toBe("/c/d");
  });

  it.each([
    ["/x/y/config.json", "config.json", "/x/y", "json"],
    ["/x/y/", "y", "/x", ""],
    ["archive.tar.gz", "archive.tar.gz", ".", "gz"],
    [".hidden", ".hidden", ".", ""],
    ["/file", "file", "/", ""],
  ])("%j: basename %j, dirname %j, extname %j", (p, base, dir, ext) => {
    expect(basename(p)).toBe(base);
    expect(dirname(p)).toBe(dir);
    expect(extname(p)).toBe(ext);
  });
});
