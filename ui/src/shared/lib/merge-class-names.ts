import { clsx, type ClassValue } from 'clsx';
import { twMerge } from 'tailwind-merge';

/** Joins class values and lets a later utility class win over an earlier one for the same style. */
export function mergeClassNames(...values: ClassValue[]): string {
  return twMerge(clsx(values));
}
