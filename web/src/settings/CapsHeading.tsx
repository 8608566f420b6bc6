// A heading drawn in capitals and said in its own case. WebKit hands the text of an element
// with text-transform to the accessibility tree transformed, so a reader would hear the
// heading in capitals (or spell it): the heading itself is kept for readers only, and its
// capitals are drawn by a copy that readers skip.
import type { ReactNode } from "react";

export function CapsHeading({
  level: Heading,
  className,
  children,
}: {
  level: "h2" | "h3";
  /** The look of the drawn capitals. */
  className: string;
  children: ReactNode;
}) {
  return (
    <>
      <Heading className="sr-only">{children}</Heading>
      <div aria-hidden="true" className={`uppercase ${className}`}>
        {children}
      </div>
    </>
  );
}
