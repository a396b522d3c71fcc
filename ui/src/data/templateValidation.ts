// What the builder needs of a template. Downloaded templates are untrusted:
// one that lacks any of this is refused as a failed fetch, and a stored one
// that lacks it fails the build with the reason, never half-built.
import { z } from "zod";

const group = z.looseObject({ outbounds: z.array(z.unknown()) });

const templateSchema = z.looseObject({
  log: z.looseObject({}),
  dns: z.looseObject({ servers: z.array(z.unknown()) }),
  inbounds: z.array(z.unknown()),
  experimental: z.looseObject({}),
  // The builder addresses the node group and the urltest group by position.
  outbounds: z.array(z.unknown()).refine((list) => list.length >= 3, "needs the node group at 1 and the urltest at 2"),
});

export type TemplateObject = Record<string, unknown> & {
  log: Record<string, unknown>;
  dns: Record<string, unknown> & { servers: unknown[] };
  inbounds: unknown[];
  experimental: Record<string, unknown>;
  outbounds: unknown[];
};

function describe(issue: z.core.$ZodIssue): string {
  const where = issue.path.length > 0 ? issue.path.join(".") : "template";
  return `${where}: ${issue.message}`;
}

/** Why `value` cannot serve as a template, or null when it can. */
export function templateProblem(value: unknown): string | null {
  if (value === null || typeof value !== "object" || Array.isArray(value)) return "template: not a JSON object";
  const parsed = templateSchema.safeParse(value);
  if (!parsed.success) return describe(parsed.error.issues[0]);
  const outbounds = (value as TemplateObject).outbounds;
  for (const position of [1, 2]) {
    const result = group.safeParse(outbounds[position]);
    if (!result.success) return `outbounds.${position}.outbounds: expected an array`;
  }
  return null;
}

export function isUsableTemplate(value: unknown): value is TemplateObject {
  return templateProblem(value) === null;
}
