// Scrolls "Load more" of the history tab into view, as a person does before pressing it, clicks
// it and answers the milliseconds from the click to the frame that shows the `added` rows of the
// new page. Shared by the history benchmarks in Chromium and in WebKitGTK, which run it as
// `(<this file>)(added)` in the settings page.
(added) =>
  new Promise((done, fail) => {
    // New rows are counted as they are added, not by searching the whole page at each change:
    // that search grows with the rows loaded and would be timed along with the page's own work.
    const ROW = "[data-testid=history-entry]";
    let count = 0;
    const counted = (node) => {
      if (node instanceof Element) count += Number(node.matches(ROW)) + node.querySelectorAll(ROW).length;
    };
    const button = document.querySelector("[data-testid=load-more]");
    if (!button) return fail(new Error("no Load more button"));
    button.scrollIntoView({ block: "end" });
    // What the scroll makes the page do is done before the click.
    requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(click, 0)));
    // The work from the click to the drawn frame, without the wait for the display's next frame
    // in between: that wait depends on where in the frame the click fell, which drifts as the run
    // goes on, and it is a whole frame or none (about 16 ms either way), far above the work. Style
    // and layout are taken when the rows are in the page; the frame then only paints.
    const drawn = (t0) => {
      void document.querySelector("[data-testid=history-list]")?.scrollHeight;
      const laidOut = performance.now() - t0;
      requestAnimationFrame(() => {
        const frame = performance.now();
        setTimeout(() => done(laidOut + performance.now() - frame), 0);
      });
    };
    function click() {
      const t0 = performance.now();
      const watch = new MutationObserver((records) => {
        for (const record of records) record.addedNodes.forEach(counted);
        if (count < added) return;
        watch.disconnect();
        drawn(t0);
      });
      watch.observe(document.body, { childList: true, subtree: true });
      button.click();
      setTimeout(() => fail(new Error(`a page of ${added} rows not drawn within 60 s`)), 60_000);
    }
  })
