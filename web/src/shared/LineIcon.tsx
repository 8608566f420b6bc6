// Line icons on a 24-unit view box, drawn in the current colour unless told otherwise.
import type { ReactNode, SVGProps } from "react";

export type LineIconProps = {
  size?: number;
  stroke?: number;
  color?: string;
  children: ReactNode;
} & Omit<SVGProps<SVGSVGElement>, "stroke" | "color">;

export function LineIcon({ size = 16, stroke = 2, color = "currentColor", children, ...rest }: LineIconProps) {
  return (
    <svg
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill="none"
      stroke={color}
      strokeWidth={stroke}
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
      {...rest}
    >
      {children}
    </svg>
  );
}
